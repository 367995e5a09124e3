// A file read or written as a whole, through the platform layer.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "persist/index_file_format.h"

namespace nembra {

// Replaces the file at `path` (NUL-terminated UTF-8) by exactly `length` bytes, so that the
// path holds either its old file or the complete new one, whatever fails: the bytes go to a
// new file beside it, which is flushed to stable storage and then renamed over the path; on
// any failure the new file is removed again. A path that is a symbolic link keeps the link
// and has its target replaced. Partial writes are continued until every byte is written.
// Fails with error::file_access when the file cannot be created, written, flushed or renamed
// (see platform::create_beside for the paths refused).
error replace_file(const char* path, const std::uint8_t* bytes, std::uint64_t length);

// A test of a file made before most of it is read: `head` holds the file's first `head_length`
// bytes (fewer only when the file is shorter, or changed since its length was taken) and
// `file_length` is its length. Anything but error::none refuses the file.
using head_check = error (*)(const std::uint8_t* head, std::uint64_t head_length,
                             std::uint64_t file_length);

// Reads the whole regular file at `path` into `contents`, from its start to its end, growing
// the buffer as the bytes arrive and cutting its capacity to their number at the end. With a
// `check`, the file's length and its first `head_length` bytes are read first, and the rest
// only when check() accepts them; otherwise the call fails with check()'s error, having read
// no more. Fails with error::file_access when the file cannot be opened or read, or
// error::out_of_memory; then `contents` is empty. The file is closed on every path.
error read_whole_file(const char* path, byte_buffer& contents, std::uint64_t head_length = 0,
                      head_check check = nullptr);

}  // namespace nembra
