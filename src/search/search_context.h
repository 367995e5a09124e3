// The working memory of one search at a time: the graph-search scratch, the query in its
// rotated, projected and quantised forms, the per-query score table and the re-rank pool. Every
// buffer a search needs lives here, so a search allocates nothing. A context holds no pointer
// to an index: its sizes come from the build, its ef and the index's slot count when it was
// made.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/list.h"
#include "graph/graph_storage.h"
#include "index/index_record.h"
#include "search/topk_heap.h"

namespace nembra {

// A search re-ranks at most rerank_factor x k candidates.
inline constexpr std::uint64_t rerank_factor = 4;

struct search_context {
  graph_search_scratch scratch;        // visited and candidates over sized_slot_count slots
  fixed_slice<float> rotated_query;    // dim values
  fixed_slice<float> query_projection; // routing_bits values in projection builds, else empty
  fixed_slice<float> scoring_query;    // dim values: the quantised rotated query
  fixed_slice<float> score_table;      // 8 x dim values; row d at 8d .. 8d+7
  fixed_slice<result_entry> rerank_pool;  // as many entries as the scratch's beam buffer
  std::uint64_t ef = 0;
  std::uint64_t rerank_factor = nembra::rerank_factor;
  // max(slot_count at creation, 1): the largest index the scratch can walk. A context serves
  // a graph search only on an index with no more slots than this.
  std::uint64_t sized_slot_count = 0;

  search_context() = default;
  search_context(const search_context&) = delete;
  search_context& operator=(const search_context&) = delete;
  // Releases the context (search_context_release).
  ~search_context();
};

// A context owns blocks and points into none of its own bytes, so a list of contexts (one per
// batch worker) may hold it.
template <>
inline constexpr bool bytewise_relocatable<search_context> = true;

// Fills `context`, a default-constructed (or released) record, for searches of beam width `ef`
// on `index` as it is now; reads only the index's slot count. Allocates rotated_query,
// scoring_query and score_table, then (after refusing an ef of 2^60 or more) rerank_pool, then
// query_projection, then grows the scratch to max(slot_count, 1) slots and ef beam entries. The
// pool and the beam buffer hold beam_entries(max(slot_count, 1), ef) entries: ef itself up to
// beam_buffer_floor, and never more than a beam of a search the context serves can fill, so
// that any ef below 2^60 costs no more than the index's size. An ef of 0 is accepted and gives
// a context whose searches find nothing. Fails with error::out_of_memory, and then has freed all
// it allocated, leaving the record empty.
error search_context_init(search_context& context, const index_record& index, std::uint64_t ef);

// Frees the scratch, then rotated_query, query_projection, scoring_query, score_table and
// rerank_pool, in that order; not the record itself. The record is empty afterwards; its
// destructor calls this, and a second call frees nothing more.
void search_context_release(search_context& context);

// True while the context can walk the index's graph: the index holds no more slots than the
// context was sized for.
inline bool context_serves(const search_context& context, const index_record& index) {
  return index.slot_count() <= context.sized_slot_count;
}

}  // namespace nembra
