// C exports of the index core: argument shapes and error-to-status mapping only. Creation and
// destruction are exported from entry_api.cpp, past its CPU check.
#include "api/handles.h"
#include "api/level_entries.h"
#include "index/batch_insertion.h"
#include "index/index_lifecycle.h"
#include "index/insertion.h"
#include "index/removal.h"

namespace {

// Maps an insertion error to the C status: duplicate_id becomes -2, none becomes 0, and every
// other error, running out of memory included, becomes -1.
int32_t addition_status(nembra::error e) {
  switch (e) {
    case nembra::error::none:
      return nembra_status_ok;
    case nembra::error::duplicate_id:
      return nembra_status_duplicate_id;
    default:
      return nembra_status_failed;
  }
}

}  // namespace

namespace nembra {

// The handle is allocated first and its record filled afterwards; when index_create fails, the
// handle is freed again, so the caller gets null and no half-built index escapes.
nembra_index* create_index_handle(std::uint64_t ef_construction, std::uint64_t seed) {
  nembra_index* handle = allocate_index_handle();
  if (handle == nullptr) return nullptr;
  if (index_create(handle->index, ef_construction, seed) != error::none) {
    free_index_handle(handle);
    return nullptr;
  }
  return handle;
}

void destroy_index_handle(nembra_index* index) { free_index_handle(index); }

}  // namespace nembra

extern "C" {

NEMBRA_API int32_t nembra_index_add(nembra_index* index, uint64_t id, const float* vector) {
  return addition_status(nembra::index_add(nembra::record_of(index), id, vector));
}

NEMBRA_API int32_t nembra_index_add_batch(nembra_index* index, const uint64_t* ids,
                                          const float* vectors, uint64_t count, uint64_t threads) {
  return addition_status(
      nembra::index_add_batch(nembra::record_of(index), ids, vectors, count, threads));
}

// Removal reports only 0 or -1. Any error, whether an id that is not live or a lack of memory,
// maps to nembra_status_failed.
NEMBRA_API int32_t nembra_index_remove(nembra_index* index, uint64_t id) {
  return nembra::index_remove(nembra::record_of(index), id) == nembra::error::none
             ? nembra_status_ok
             : nembra_status_failed;
}

// Reads the record's live count directly, with no lock, so this call must not overlap one that
// changes the index.
NEMBRA_API uint64_t nembra_index_len(const nembra_index* index) {
  return nembra::record_of(index).live_count;
}

NEMBRA_API uint64_t nembra_index_memory_bytes(const nembra_index* index) {
  return nembra::index_memory_bytes(nembra::record_of(index));
}

}  // extern "C"
