// Approximate scores of many candidates at once. Each candidate's table sum is the same
// sequence of f32 additions as approximate_score (dimension order, from 0), but several
// candidates advance together, one SIMD lane each: for every dimension the table row (8
// values) is permuted by the candidates' 3-bit codes and added to their sums. The results are
// those of approximate_score bit for bit, at every CPU level.
#pragma once

#include <cstdint>

#include "index/vector_record.h"
#include "search/scoring.h"
#include "search/topk_heap.h"

namespace nembra {

// scores[i] = approximate_score(records[slots[i]], table, mean_term, weight_sum) for
// i < count. `table` is a score table of 8 x dim values (build_score_table); every slot must
// index a record of `records`. Slots may repeat and come in any order. Allocates nothing.
void approximate_scores(const vector_record* records, const std::uint64_t* slots,
                        std::uint64_t count, const float* table, float mean_term, float weight_sum,
                        float* scores);

// Entries are gathered on the stack in blocks of this many and scored together.
inline constexpr std::uint64_t scoring_block = 64;

// Offers `count` entries, in order, to `heap` with their approximate scores from the score
// table behind `sums`: gather(i, slot, key) passes entry i over by returning false, or gives
// the slot it is scored as and the key it is offered under. The entries taken are scored
// scoring_block at a time (approximate_scores), so gather may prefetch what a block reads.
template <class Gather>
void offer_approximate_scores(const vector_record* records, const float* table,
                              score_table_sums sums, std::uint64_t count, Gather&& gather,
                              topk_heap& heap) {
  std::uint64_t keys[scoring_block];
  std::uint64_t slots[scoring_block];
  float scores[scoring_block];
  std::uint64_t next = 0;
  while (next < count) {
    std::uint64_t taken = 0;
    for (; next < count && taken < scoring_block; ++next) {
      if (gather(next, slots[taken], keys[taken])) ++taken;
    }
    approximate_scores(records, slots, taken, table, sums.mean_term, sums.weight_sum, scores);
    for (std::uint64_t i = 0; i < taken; ++i) topk_heap_offer(heap, {keys[i], scores[i]});
  }
}

}  // namespace nembra
