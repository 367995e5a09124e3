// A plain reference search written from the scalar kernels (the lane rule element by element,
// approximate_score one record at a time), against which the library's search is compared bit
// for bit. Only the layer searches are the library's.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/build.h"
#include "graph/layer_search.h"
#include "index/index_record.h"
#include "reference/lane_dot_reference.h"
#include "reference/scoring_reference.h"
#include "search/scoring.h"
#include "search/topk_heap.h"

namespace nembra::test {

// The rotated query by the lane rule written out element by element.
inline std::vector<float> reference_rotate(const index_record& index, const float* query) {
  std::vector<float> rotated(dim);
  for (std::uint64_t i = 0; i < dim; ++i) {
    rotated[i] = lane_dot_reference(index.rotation.data() + i * dim, query, dim);
  }
  return rotated;
}

// Whether the raw-vector store holds a copy of every slot, by the rule written out.
inline bool reference_store_complete(const index_record& index) {
  const std::uint64_t values_held = index.storage_kind == storage_int8 ? index.int8_vectors.length()
                                    : index.storage_kind == storage_f32 ? index.f32_vectors.length()
                                                                        : 0;
  return index.storage_kind != storage_none && values_held == index.slot_count() * dim;
}

// The exact score of a slot against a rotated query, by the lane rule element by element.
inline float reference_exact_score(const index_record& index, std::uint64_t slot,
                                   const std::vector<float>& rotated) {
  if (index.storage_kind == storage_int8) {
    return lane_dot_i8_reference(index.int8_vectors.data() + slot * dim, rotated.data(), dim) *
           index.int8_scales[slot];
  }
  return lane_dot_reference(index.f32_vectors.data() + slot * dim, rotated.data(), dim);
}

// The approximate scores of a rotated query: its quantised form, score table and sums, then
// approximate_score one record at a time.
class reference_scorer {
 public:
  reference_scorer(const index_record& index, const std::vector<float>& rotated)
      : index_(index), scoring_(dim), table_(8 * dim) {
    quantize_query(rotated.data(), dim, scoring_.data());
    const bool trained = index.trained_flag != 0;
    sums_ = build_score_table(scoring_.data(), trained ? index.dim_mean.data() : nullptr,
                              trained ? index.dim_std.data() : nullptr, table_.data());
  }

  float operator()(std::uint64_t slot) const {
    return approximate_score(index_.records[slot], table_.data(), sums_.mean_term,
                             sums_.weight_sum);
  }

 private:
  const index_record& index_;
  std::vector<float> scoring_, table_;
  score_table_sums sums_{};
};

// The candidates of an already rotated query (reference_rotate): its routing code by the lane
// rule element by element, then the library's greedy walks and base-layer beam search of width
// min(ef, node_count); none when ef or the graph is empty.
inline std::vector<candidate_entry> reference_candidates(const index_record& index,
                                                         const std::vector<float>& rotated,
                                                         std::uint64_t ef) {
  routing_code code{};
  for (std::uint64_t b = 0; b < routing_bits; ++b) {
    const float value = has_projection
                            ? lane_dot_reference(index.projection.data() + b * dim,
                                                 rotated.data(), dim)
                            : rotated[b];
    if (value > 0.0f) code.words[b / 64] |= std::uint64_t{1} << (b % 64);
  }
  std::vector<candidate_entry> candidates;
  const routing_graph& graph = index.graph;
  if (ef != 0 && graph.node_count != 0) {
    std::uint64_t current = graph.entry_point;
    for (std::uint64_t layer = graph.layer_count() - 1; layer > 0; --layer) {
      current = greedy_search_layer(graph.layers[layer], code, current);
    }
    graph_search_scratch scratch;
    const std::uint64_t width = std::min(ef, graph.node_count);
    EXPECT_EQ(graph_scratch_ensure_capacity(scratch, index.slot_count(), width), error::none);
    const candidate_span beam = beam_search_layer(graph.layers[0], code, current, width, scratch);
    candidates.assign(beam.entries, beam.entries + beam.length);
  }
  return candidates;
}

// The search of an already rotated query (reference_rotate) written out from the plain
// kernels: the lane rule element by element for the projection and the exact scores,
// approximate_score one record at a time, and (id, score) offered directly, as the steps say.
// Only the layer searches are the library's.
inline std::vector<result_entry> reference_search(const index_record& index,
                                                  const std::vector<float>& rotated,
                                                  std::uint64_t ef, std::uint64_t k) {
  if (k == 0 || index.live_count == 0) return {};
  const reference_scorer approximate(index, rotated);
  const std::vector<candidate_entry> candidates = reference_candidates(index, rotated, ef);

  std::vector<result_entry> out(k);
  topk_heap heap = topk_heap_over(out.data(), k);
  if (!reference_store_complete(index)) {
    for (const candidate_entry& c : candidates) {
      if (index.deleted_slots.contains(c.slot)) continue;
      topk_heap_offer(heap, {index.records[c.slot].id, approximate(c.slot)});
    }
  } else {
    std::vector<result_entry> pool(std::min(4 * k, ef));
    topk_heap pool_heap = topk_heap_over(pool.data(), pool.size());
    for (const candidate_entry& c : candidates) {
      if (index.deleted_slots.contains(c.slot)) continue;
      topk_heap_offer(pool_heap, {c.slot, approximate(c.slot)});
    }
    const std::uint64_t pooled = topk_heap_drain(pool_heap);
    for (std::uint64_t i = 0; i < pooled; ++i) {
      const std::uint64_t slot = pool[i].id;
      topk_heap_offer(heap, {index.records[slot].id, reference_exact_score(index, slot, rotated)});
    }
  }
  out.resize(topk_heap_drain(heap));
  return out;
}

}  // namespace nembra::test
