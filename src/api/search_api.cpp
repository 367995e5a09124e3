// C exports of the query engine: argument shapes and error-to-status mapping only.
#include "api/handles.h"
#include "search/knn_search.h"
#include "search/search_context.h"

extern "C" {

NEMBRA_API nembra_context* nembra_context_create(const nembra_index* index, uint64_t ef) {
  if (ef == 0) return nullptr;
  nembra_context* handle = nembra::allocate_context_handle();
  if (handle == nullptr) return nullptr;
  if (nembra::search_context_init(handle->context, nembra::record_of(index), ef) !=
      nembra::error::none) {
    nembra::free_context_handle(handle);
    return nullptr;
  }
  return handle;
}

NEMBRA_API void nembra_context_destroy(nembra_context* context) {
  if (context == nullptr) return;
  nembra::search_context_release(nembra::context_of(context));
  nembra::free_context_handle(context);
}

NEMBRA_API uint64_t nembra_search(const nembra_index* index, nembra_context* context,
                                  const float* query, uint64_t k, uint64_t* out_ids,
                                  float* out_scores) {
  const uint64_t capped_k = k < nembra::search_k_limit ? k : nembra::search_k_limit;
  nembra::result_entry results[nembra::search_k_limit];
  const uint64_t n = nembra::search_one_query(nembra::record_of(index),
                                              nembra::context_of(context), query, results,
                                              capped_k);
  for (uint64_t i = 0; i < n; ++i) {
    out_ids[i] = results[i].id;
    out_scores[i] = results[i].score;
  }
  return n;
}

}  // extern "C"
