#include "search/knn_search.h"

#include "base/prefetch.h"
#include "graph/layer_search.h"
#include "index/rotation.h"
#include "index/routing_code_compute.h"
#include "index/vector_store.h"
#include "search/approximate_scores.h"
#include "search/scoring.h"

namespace nembra {

namespace {

// Greedy descent from the entry point over the upper layers, then one beam search of width
// min(ef, node_count) on the base layer. The candidates, by ascending Hamming distance, live
// in the context's scratch. None when the context's ef or the graph is empty.
candidate_span route_query(const routing_graph& graph, const routing_code& code,
                           search_context& context) {
  if (context.ef == 0 || graph.node_count == 0) return {nullptr, 0};
  std::uint64_t current = graph.entry_point;
  for (std::uint64_t layer = graph.layer_count() - 1; layer >= 1; --layer) {
    current = greedy_search_layer(graph.layers[layer], code, current);
  }
  const std::uint64_t width = context.ef < graph.node_count ? context.ef : graph.node_count;
  return beam_search_layer(graph.layers[0], code, current, width, context.scratch);
}

// Offers (slot, approximate score) of every candidate whose slot is not deleted to `heap`, in
// candidate order.
void offer_candidate_scores(const index_record& index, const search_context& context,
                            score_table_sums sums, candidate_span candidates, topk_heap& heap) {
  offer_approximate_scores(
      index.records.data(), context.score_table.data(), sums, candidates.length,
      [&](std::uint64_t i, std::uint64_t& slot, std::uint64_t& key) {
        slot = candidates.entries[i].slot;
        if (index.deleted_slots.contains(slot)) return false;
        prefetch_object(index.records[slot]);  // the block's records are read together
        key = slot;
        return true;
      },
      heap);
}

// The k best live candidates by approximate score, with their caller ids. The heap orders by
// score alone, so entries carry slots while they compete and are given their ids afterwards.
std::uint64_t select_by_approximate_score(const index_record& index,
                                          const search_context& context, score_table_sums sums,
                                          candidate_span candidates, result_entry* out,
                                          std::uint64_t k) {
  topk_heap heap = topk_heap_over(out, k);
  offer_candidate_scores(index, context, sums, candidates, heap);
  const std::uint64_t n = topk_heap_drain(heap);
  for (std::uint64_t i = 0; i < n; ++i) out[i].id = index.records[out[i].id].id;
  return n;
}

// min(rerank_factor x k, ef) of the context, without overflow; k is at least 1. No more than
// the pool's storage, which is never shorter than the beam whose candidates it takes, so this
// bound drops no candidate.
std::uint64_t rerank_pool_capacity(const search_context& context, std::uint64_t k) {
  const std::uint64_t wanted =
      k > context.ef / context.rerank_factor ? context.ef : context.rerank_factor * k;
  return wanted < context.rerank_pool.length() ? wanted : context.rerank_pool.length();
}

// The best min(4k, ef) live candidates by approximate score are pooled, then offered from the
// highest approximate score down with their exact scores against the unquantised rotated
// query; the k best by exact score remain. Exact ties keep the higher approximate score.
std::uint64_t select_by_exact_score(const index_record& index, search_context& context,
                                    const float* rotated, score_table_sums sums,
                                    candidate_span candidates, result_entry* out,
                                    std::uint64_t k) {
  topk_heap pool = topk_heap_over(context.rerank_pool.data(), rerank_pool_capacity(context, k));
  offer_candidate_scores(index, context, sums, candidates, pool);
  const std::uint64_t pooled = topk_heap_drain(pool);
  for (std::uint64_t i = 0; i < pooled; ++i) prefetch_stored_vector(index, pool.entries[i].id);
  topk_heap heap = topk_heap_over(out, k);
  for (std::uint64_t i = 0; i < pooled; ++i) {
    const std::uint64_t slot = pool.entries[i].id;
    const float exact = exact_dot_product(index, slot, rotated);
    topk_heap_offer(heap, {index.records[slot].id, exact});
  }
  return topk_heap_drain(heap);
}

}  // namespace

score_table_sums prepare_score_table(const index_record& index, search_context& context,
                                     const float* rotated) {
  quantize_query(rotated, dim, context.scoring_query.data());
  const bool trained = index.trained_flag != 0;
  return build_score_table(context.scoring_query.data(),
                           trained ? index.dim_mean.data() : nullptr,
                           trained ? index.dim_std.data() : nullptr, context.score_table.data());
}

std::uint64_t search_one_query(const index_record& index, search_context& context,
                               const float* query, result_entry* out, std::uint64_t k) {
  if (!context_serves(context, index)) return 0;
  rotate_vector(index, query, context.rotated_query.data());
  return search_rotated_query(index, context, context.rotated_query.data(), out, k);
}

std::uint64_t search_rotated_query(const index_record& index, search_context& context,
                                   const float* rotated, result_entry* out, std::uint64_t k) {
  if (k == 0 || index.live_count == 0) return 0;
  const routing_code code =
      compute_routing_code(index.projection.data(), rotated, context.query_projection.data());
  const score_table_sums sums = prepare_score_table(index, context, rotated);
  const candidate_span candidates = route_query(index.graph, code, context);
  if (store_is_complete(index)) {
    return select_by_exact_score(index, context, rotated, sums, candidates, out, k);
  }
  return select_by_approximate_score(index, context, sums, candidates, out, k);
}

}  // namespace nembra
