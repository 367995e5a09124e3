// Saving an index to a file.
#pragma once

#include "base/error.h"
#include "index/index_record.h"

namespace nembra {

// Writes the file image of `index` (every slot's metadata empty) to `path`, a NUL-terminated
// UTF-8 path, replacing what the path held only once the whole image is written and flushed:
// a save that fails leaves the old file as it was and no new file behind. The index is only
// read. Fails with error::out_of_memory before the file system is touched, or with
// error::file_access when the file cannot be created, written, flushed or put in place.
error save_index_file(const index_record& index, const char* path);

}  // namespace nembra
