// File access by path. Paths are NUL-terminated UTF-8; a relative path is taken against the
// process's current directory. No call locks a file. On Windows a path becomes UTF-16 for the
// wide file calls (bytes that are not UTF-8 name no file), both '/' and '\' separate its parts,
// and every file is opened shared for reading, writing and deletion.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace nembra::platform {

// An open file: the system's descriptor or handle, widened; -1 when none is open (on Windows
// INVALID_HANDLE_VALUE is -1 too).
struct file_handle {
  std::int64_t native = -1;
};

// Opens an existing regular file for reading. error::file_access when it cannot be opened.
error open_for_reading(const char* path, file_handle& file);

// The file's length in bytes, as the file system reports it when asked (a file that others
// write may have another length by the time it is read).
error file_length(file_handle file, std::uint64_t& length);

// Reads up to `capacity` bytes at the current position; `got` is 0 at the end of the file.
error read_some(file_handle file, void* buffer, std::uint64_t capacity, std::uint64_t& got);

// Longest path, its NUL included, that create_beside takes or produces.
inline constexpr std::uint64_t path_capacity = 4096;

// The two names of a save that replaces a file: `target` is the file the path names, found by
// following symbolic links as an ordinary open would (so a link stays a link and its target is
// replaced), and `temporary` is a new file in the target's directory.
struct replacement_paths {
  char target[path_capacity];
  char temporary[path_capacity];
};

// Creates a new, empty file beside the file that `path` names, for writing only, and fills
// `paths`. The new file gets the permissions an ordinary create would give: those of the file
// it is to replace when that exists (its owner too where the system allows; until they are
// set, only its creator may open it), else the defaults under the process's umask. Fails with
// error::file_access, creating nothing, when `path` cannot name a regular file that the caller
// may write: empty, ".", "..", ending in '/', an existing directory or other non-regular file,
// a file the caller may not write, a missing or unwritable directory, a loop of links, or a
// path of path_capacity bytes or more. On Windows the new file has the access rights its
// directory gives new files, a read-only file counts as one the caller may not write, and a
// link whose target is missing is refused.
error create_beside(const char* path, file_handle& file, replacement_paths& paths);

// Writes some of the bytes at the current position; `accepted` may be below `length`.
error write_some(file_handle file, const void* bytes, std::uint64_t length,
                 std::uint64_t& accepted);

// Flushes the file's contents to stable storage.
error flush(file_handle file);

// Closes the file; the handle is invalid afterwards.
void close(file_handle& file);

// Gives the file `from` the name `to`, replacing the file that name held, atomically: a reader
// sees the old file or the new one, never a mix. Both names must lie in one directory. On
// Windows it fails while another process holds `to` open without delete sharing.
error rename_over(const char* from, const char* to);

// Removes a file; failures are ignored (used only to clean up).
void remove_file(const char* path);

}  // namespace nembra::platform
