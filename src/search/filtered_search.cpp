/*
 * Scores an allow-list of ids directly, without walking the graph. The query is rotated, and a
 * score table is built only when the raw-vector store is incomplete. Each listed id found in the
 * index's id map is then offered to a top-k heap over the caller's output. Heap entries carry
 * caller ids, so the drained results need no slot-to-id translation.
 */
#include "search/filtered_search.h"

#include "index/rotation.h"
#include "index/vector_store.h"
#include "search/approximate_scores.h"
#include "search/knn_search.h"
#include "search/scoring.h"

namespace nembra {

namespace {

// Offers each listed live id with its exact score against the rotated query, in list order.
void offer_exact_scores(const index_record& index, const float* rotated,
                        const std::uint64_t* allow_ids, std::uint64_t n_allow, topk_heap& heap) {
  for (std::uint64_t i = 0; i < n_allow; ++i) {
    // A null lookup means the id is not live, and it is skipped.
    const std::uint64_t* slot = index.id_map.find(allow_ids[i]);
    if (slot == nullptr) continue;
    topk_heap_offer(heap, {allow_ids[i], exact_dot_product(index, *slot, rotated)});
  }
}

// Offers each listed live id with its approximate score from the context's score table, in
// list order.
void offer_listed_scores(const index_record& index, const search_context& context,
                         score_table_sums sums, const std::uint64_t* allow_ids,
                         std::uint64_t n_allow, topk_heap& heap) {
  offer_approximate_scores(
      index.records.data(), context.score_table.data(), sums, n_allow,
      [&](std::uint64_t i, std::uint64_t& slot, std::uint64_t& key) {
        const std::uint64_t* found = index.id_map.find(allow_ids[i]);
        if (found == nullptr) return false;
        slot = *found;
        key = allow_ids[i];
        return true;
      },
      heap);
}

}  // namespace

std::uint64_t search_filtered(const index_record& index, search_context& context,
                              const float* query, const std::uint64_t* allow_ids,
                              std::uint64_t n_allow, result_entry* out, std::uint64_t k) {
  // Returning before the rotation leaves the context untouched when k is 0.
  if (k == 0) return 0;
  float* rotated = context.rotated_query.data();
  rotate_vector(index, query, rotated);
  // Decided once for the whole list: the exact path needs no score table, so its preparation is
  // skipped and the sums stay zero.
  const bool exact = store_is_complete(index);
  score_table_sums sums{};
  if (!exact) sums = prepare_score_table(index, context, rotated);

  topk_heap heap = topk_heap_over(out, k);
  // With an empty list or an empty id map nothing is offered, and the drain returns 0.
  if (n_allow != 0 && index.id_map.size() != 0) {
    if (exact) {
      offer_exact_scores(index, rotated, allow_ids, n_allow, heap);
    } else {
      offer_listed_scores(index, context, sums, allow_ids, n_allow, heap);
    }
  }
  return topk_heap_drain(heap);
}

}  // namespace nembra
