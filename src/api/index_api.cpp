// C exports of the index core: argument shapes and error-to-status mapping only.
#include "api/handles.h"
#include "base/build.h"
#include "index/batch_insertion.h"
#include "index/index_lifecycle.h"
#include "index/insertion.h"
#include "index/removal.h"

namespace {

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

extern "C" {

NEMBRA_API uint64_t nembra_dim(void) { return nembra::dim; }

NEMBRA_API uint64_t nembra_routing_bits(void) { return nembra::routing_bits; }

NEMBRA_API nembra_index* nembra_index_create(uint64_t ef_construction, uint64_t seed) {
  nembra_index* handle = nembra::allocate_index_handle();
  if (handle == nullptr) return nullptr;
  if (nembra::index_create(handle->index, ef_construction, seed) != nembra::error::none) {
    nembra::free_index_handle(handle);
    return nullptr;
  }
  return handle;
}

NEMBRA_API void nembra_index_destroy(nembra_index* index) {
  if (index == nullptr) return;
  nembra::index_release(nembra::record_of(index));
  nembra::free_index_handle(index);
}

NEMBRA_API int32_t nembra_index_add(nembra_index* index, uint64_t id, const float* vector) {
  return addition_status(nembra::index_add(nembra::record_of(index), id, vector));
}

NEMBRA_API int32_t nembra_index_add_batch(nembra_index* index, const uint64_t* ids,
                                          const float* vectors, uint64_t count, uint64_t threads) {
  return addition_status(
      nembra::index_add_batch(nembra::record_of(index), ids, vectors, count, threads));
}

NEMBRA_API int32_t nembra_index_remove(nembra_index* index, uint64_t id) {
  return nembra::index_remove(nembra::record_of(index), id) == nembra::removal::removed
             ? nembra_status_ok
             : nembra_status_failed;
}

NEMBRA_API uint64_t nembra_index_len(const nembra_index* index) {
  return nembra::record_of(index).live_count;
}

NEMBRA_API uint64_t nembra_index_memory_bytes(const nembra_index* index) {
  return nembra::index_memory_bytes(nembra::record_of(index));
}

}  // extern "C"
