// A file written as a whole, or read as far as a plan made from its first bytes says, through
// the platform layer.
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

// Decides from a file's first bytes how much of it to read: `head` holds its first
// min(head_length, file_length) bytes, where file_length is its length when it was opened.
// error::none with `wanted` set reads the file's first min(file_length, wanted) bytes; any other
// error refuses the file, which is read no further.
using read_plan = error (*)(const std::uint8_t* head, std::uint64_t file_length,
                            std::uint64_t& wanted);

// Reads the start of the regular file at `path` into `contents`, as plan() decides from its
// first bytes: takes the file's length once, reads its first min(head_length, length) bytes
// into `head` (head_length bytes of the caller's) and hands them to plan(), then allocates the
// buffer once, at the size planned, and fills it (the head copied to its start), reading no
// byte beyond. A file that ends before those bytes are read (it was cut while being read) fails
// with error::file_truncated; one cut only beyond them, or grown, is read to them alone. Fails
// with error::file_access when the file cannot be opened or read, error::out_of_memory, or
// plan()'s error; then `contents` is empty. The file is closed on every path.
error read_file_start(const char* path, std::uint8_t* head, std::uint64_t head_length,
                      read_plan plan, byte_buffer& contents);

}  // namespace nembra
