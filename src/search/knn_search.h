// The k-nearest search of one query: rotate the query, route its routing code through the
// graph to at most ef candidates, estimate each live candidate's inner product from its 3-bit
// record, and, when the raw-vector store holds every slot, score the best of them again
// exactly. A search allocates nothing and takes no lock: any number of threads may search one
// index at once, each with its own context, as long as nothing changes the index meanwhile.
#pragma once

#include <cstdint>

#include "index/index_record.h"
#include "search/search_context.h"
#include "search/topk_heap.h"

namespace nembra {

// The most results a single search returns, whatever k it is asked for.
inline constexpr std::uint64_t search_k_limit = 256;

// Searches `query` (dim values) and leaves the n best entries, n <= k, in out[0 .. n-1] by
// descending score (ties in the order the heap mechanics give): caller ids with exact scores
// when the store is complete, approximate scores otherwise. Removed slots are never returned,
// though they take places in the beam. Returns n. `out` must have room for k entries (it is
// the output heap's storage; k is not capped here); nothing past out[n-1] is written.
// The query is rotated into the context before anything else, even when k is 0 or the index
// has no live vectors. A context sized for fewer slots than the index now holds cannot walk
// its graph: the search then returns 0 at once and touches neither the context nor `out`.
std::uint64_t search_one_query(const index_record& index, search_context& context,
                               const float* query, result_entry* out, std::uint64_t k);

}  // namespace nembra
