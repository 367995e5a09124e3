// The query side of scoring: the quantised query, the per-query score table, the approximate
// score of a 3-bit record and the exact score against the stored copy. Every rule here is
// written once in plain scalar form; faster forms (approximate_scores.h) equal it bit for bit.
#pragma once

#include <cstdint>

#include "index/index_record.h"
#include "index/vector_record.h"

namespace nembra {

// Writes to `out` the n values of `x` quantised by their own mean and deviation: each value
// coded by the codebook rule, then deviation x level + mean (an f32 product, then an f32 sum).
// The same arithmetic as the encoder's reconstruction. `x` and `out` must not overlap.
void quantize_query(const float* x, std::uint64_t n, float* out);

// The two per-query terms beside the table.
struct score_table_sums {
  float weight_sum;  // f32 sum in dimension order of the query weights
  float mean_term;   // 0 without statistics
};

// Fills `table` (8 x dim values; row d at 8d..8d+7, one value per code) from the quantised
// query q (`dim` values). Without statistics (`dim_mean` and `dim_std` null) the weight of
// dimension d is q[d]; with them it is q[d] x dim_std[d] (an f32 product) and mean_term is the
// f32 sum of the f32 products q[d] x dim_mean[d]. Row d holds weight x level c for c = 0..7.
score_table_sums build_score_table(const float* scoring_query, const float* dim_mean,
                                   const float* dim_std, float* table);

// The last five operations of an approximate score, from the record's table sum:
// a = sigma x table_sum; b = mu x weight_sum; s = a + b; s = mean_term + s; s x correction,
// each rounded to f32 in this order.
inline float combine_approximate_score(const vector_record& record, float table_sum,
                                       float mean_term, float weight_sum) {
  const float a = record.sigma * table_sum;
  const float b = record.mu * weight_sum;
  const float s = a + b;
  const float with_mean = mean_term + s;
  return with_mean * record.correction;
}

// The approximate score of a record is its table sum (the table entries its codes select,
// added one at a time in dimension order from 0) and then the five operations above; the
// library forms it for many records at once (approximate_scores.h), and the tests hold that
// equal to the rule written out for one record (reference/scoring_reference.h).

// The exact score of `slot` against q (`dim` values) by the lane rule: with storage_int8 the
// slot's int8 values (converted exactly to f32) dotted with q, then times the slot's scale;
// with storage_f32 the slot's f32 values dotted with q. The caller guarantees
// store_is_complete(index) and slot < slot_count.
float exact_dot_product(const index_record& index, std::uint64_t slot, const float* q);

}  // namespace nembra
