// The search restricted to an allow-list of ids. It walks no graph: every listed id that is
// live is scored against the query, exactly against the stored copy when the raw-vector store
// holds every slot and by its approximate score otherwise, and the best of them are kept. Like
// the single search it allocates nothing and writes only its context and its output.
#pragma once

#include <cstdint>

#include "index/index_record.h"
#include "search/search_context.h"
#include "search/topk_heap.h"

namespace nembra {

// Searches `query` (dim values) among the n_allow ids of `allow_ids` and leaves the n best,
// n <= k, in out[0 .. n-1] by descending score; returns n. Ids not live in the index (never
// added, or removed) are passed over; an id listed twice is scored twice and may be returned
// twice. The scores are those nembra_search gives the same id: exact when the store is
// complete, approximate from the query's score table otherwise. `out` must have room for k
// entries; nothing past out[n-1] is written. With k 0 nothing is touched, the context
// included; otherwise the context's rotated_query (and, without a complete store, its
// scoring_query and score_table) are overwritten. Any context of the build serves, whatever
// index it was sized for: neither its scratch nor its re-rank pool is used.
std::uint64_t search_filtered(const index_record& index, search_context& context,
                              const float* query, const std::uint64_t* allow_ids,
                              std::uint64_t n_allow, result_entry* out, std::uint64_t k);

}  // namespace nembra
