// Loading an index from a file.
#pragma once

#include "base/error.h"
#include "index/index_record.h"

namespace nembra {

// Reads the file at `path` (NUL-terminated UTF-8) and parses it into `index`, a
// default-constructed record (see parse_index_file for what a loaded index holds and every
// check made). The header is read and tested against the file's length first
// (check_index_file_head), and a file it refuses is read no further; of a file it passes, the
// first min(length, largest image the header permits) bytes are read into one buffer of that
// size, so that trailing bytes are neither read nor held. The file is closed, and its bytes are
// freed, before the call returns; the file's metadata strings are dropped. Fails with
// error::file_access when the file cannot be opened or read, error::file_truncated when it ends
// before those bytes are read (it was cut meanwhile), error::out_of_memory, or the parse's
// error (also when the header alone refuses the file); `index` is then untouched.
error load_index_file(const char* path, index_record& index);

}  // namespace nembra
