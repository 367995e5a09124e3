// C exports of the index file: argument shapes and error-to-status mapping only. Loading is
// exported from entry_api.cpp, past its CPU check.
#include <utility>

#include "api/handles.h"
#include "api/level_entries.h"
#include "index/index_lifecycle.h"
#include "persist/index_load.h"
#include "persist/index_save.h"

namespace nembra {

nembra_index* load_index_handle(const char* path) {
  index_record loaded;
  if (load_index_file(path, loaded) != error::none) return nullptr;
  nembra_index* handle = allocate_index_handle();
  if (handle == nullptr) return nullptr;  // `loaded` releases what was parsed
  handle->index = std::move(loaded);
  return handle;
}

}  // namespace nembra

extern "C" {

NEMBRA_API int32_t nembra_index_save(const nembra_index* index, const char* path) {
  return nembra::save_index_file(nembra::record_of(index), path) == nembra::error::none
             ? nembra_status_ok
             : nembra_status_failed;
}

}  // extern "C"
