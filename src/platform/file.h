// File access by path. Paths are NUL-terminated UTF-8; a relative path is taken against the
// process's current directory. No call locks a file.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace nembra::platform {

struct file_handle {
  int descriptor = -1;
};

// Opens an existing regular file for reading. error::file_access when it cannot be opened.
error open_for_reading(const char* path, file_handle& file);

// Reads up to `capacity` bytes at the current position; `got` is 0 at the end of the file.
error read_some(file_handle file, void* buffer, std::uint64_t capacity, std::uint64_t& got);

// Creates a new file next to `path` (same directory) for writing only, with the permissions an
// ordinary create would give, and writes its NUL-terminated name to `temporary_path`, which
// has room for `capacity` bytes. Fails with error::file_access when `path` names no file that
// could be written: empty, ".", "..", a directory, or a missing or unwritable directory.
error create_beside(const char* path, file_handle& file, char* temporary_path,
                    std::uint64_t capacity);

// Writes some of the bytes at the current position; `accepted` may be below `length`.
error write_some(file_handle file, const void* bytes, std::uint64_t length,
                 std::uint64_t& accepted);

// Flushes the file's contents to stable storage.
error flush(file_handle file);

// Closes the file; the handle is invalid afterwards.
void close(file_handle& file);

// Replaces whatever `to` names by the file `from`, atomically where the system allows.
error rename_over(const char* from, const char* to);

// Removes a file; failures are ignored (used only to clean up).
void remove_file(const char* path);

}  // namespace nembra::platform
