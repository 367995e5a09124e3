// C exports of the index file: argument shapes and error-to-status mapping only.
#include <utility>

#include "api/handles.h"
#include "index/index_lifecycle.h"
#include "persist/index_load.h"
#include "persist/index_save.h"

extern "C" {

NEMBRA_API int32_t nembra_index_save(const nembra_index* index, const char* path) {
  return nembra::save_index_file(nembra::record_of(index), path) == nembra::error::none
             ? nembra_status_ok
             : nembra_status_failed;
}

NEMBRA_API nembra_index* nembra_index_load(const char* path) {
  nembra::index_record loaded;
  if (nembra::load_index_file(path, loaded) != nembra::error::none) return nullptr;
  nembra_index* handle = nembra::allocate_index_handle();
  if (handle == nullptr) {
    nembra::index_release(loaded);
    return nullptr;
  }
  handle->index = std::move(loaded);
  return handle;
}

}  // extern "C"
