// C exports of the query engine: argument shapes and error-to-status mapping only. Making and
// destroying a context are exported from entry_api.cpp, past its CPU check.
#include "api/handles.h"
#include "api/level_entries.h"
#include "search/batch_search.h"
#include "search/filtered_search.h"
#include "search/knn_search.h"
#include "search/search_context.h"

namespace {

// Copies n results into the caller's id and score arrays.
void copy_results(const nembra::result_entry* results, uint64_t n, uint64_t* out_ids,
                  float* out_scores) {
  // Writes exactly n entries, so every slot of the caller's arrays at or beyond n keeps its former
  // contents.
  for (uint64_t i = 0; i < n; ++i) {
    out_ids[i] = results[i].id;
    out_scores[i] = results[i].score;
  }
}

// Clamps k to search_k_limit so that the fixed result arrays on the stack below can never
// overflow; a k of 0 stays 0.
uint64_t capped_k(uint64_t k) { return k < nembra::search_k_limit ? k : nembra::search_k_limit; }

}  // namespace

namespace nembra {

// Sizes the context for the index as it is now. If search_context_init fails, the handle is freed
// and null is returned.
nembra_context* create_context_handle(const nembra_index* index, std::uint64_t ef) {
  nembra_context* handle = allocate_context_handle();
  if (handle == nullptr) return nullptr;
  if (search_context_init(handle->context, record_of(index), ef) != error::none) {
    free_context_handle(handle);
    return nullptr;
  }
  return handle;
}

void destroy_context_handle(nembra_context* context) { free_context_handle(context); }

}  // namespace nembra

extern "C" {

NEMBRA_API uint64_t nembra_search(const nembra_index* index, nembra_context* context,
                                  const float* query, uint64_t k, uint64_t* out_ids,
                                  float* out_scores) {
  // Results are gathered in a stack array of search_k_limit entries and then copied out, so the
  // caller's arrays receive only the n entries the search produced.
  nembra::result_entry results[nembra::search_k_limit];
  const uint64_t n = nembra::search_one_query(nembra::record_of(index),
                                              nembra::context_of(context), query, results,
                                              capped_k(k));
  copy_results(results, n, out_ids, out_scores);
  return n;
}

NEMBRA_API uint64_t nembra_search_filtered(const nembra_index* index, nembra_context* context,
                                           const float* query, const uint64_t* allow_ids,
                                           uint64_t n_allow, uint64_t k, uint64_t* out_ids,
                                           float* out_scores) {
  // k is capped before the call, so n stays within this stack buffer however many ids allow_ids
  // lists.
  nembra::result_entry results[nembra::search_k_limit];
  const uint64_t n =
      nembra::search_filtered(nembra::record_of(index), nembra::context_of(context), query,
                              allow_ids, n_allow, results, capped_k(k));
  copy_results(results, n, out_ids, out_scores);
  return n;
}

NEMBRA_API int32_t nembra_search_batch(const nembra_index* index, const float* queries,
                                       uint64_t nq, uint64_t k, uint64_t ef, uint64_t threads,
                                       uint64_t* out_ids, float* out_scores,
                                       uint64_t* out_counts) {
  // k is passed uncapped here: the batch writes into the caller's arrays itself, row q starting at
  // q*k, through the three pointers bundled in braces. Any error other than none becomes -1.
  const nembra::error e = nembra::search_batch(nembra::record_of(index), queries, nq, k, ef,
                                               threads, {out_ids, out_scores, out_counts});
  return e == nembra::error::none ? nembra_status_ok : nembra_status_failed;
}

}  // extern "C"
