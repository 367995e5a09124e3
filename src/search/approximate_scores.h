// Approximate scores of many candidates at once. Each candidate's table sum is the same
// sequence of f32 additions as approximate_score (dimension order, from 0), but several
// candidates advance together, one SIMD lane each: for every dimension the table row (8
// values) is permuted by the candidates' 3-bit codes and added to their sums. The results are
// those of approximate_score bit for bit, at every CPU level.
#pragma once

#include <cstdint>

#include "index/vector_record.h"

namespace nembra {

// scores[i] = approximate_score(records[slots[i]], table, mean_term, weight_sum) for
// i < count. `table` is a score table of 8 x dim values (build_score_table); every slot must
// index a record of `records`. Slots may repeat and come in any order. Allocates nothing.
void approximate_scores(const vector_record* records, const std::uint64_t* slots,
                        std::uint64_t count, const float* table, float mean_term, float weight_sum,
                        float* scores);

}  // namespace nembra
