/*
 * Scalar scoring rules: quantising a query by its own mean and deviation, the per-dimension table
 * of weight times codebook level that approximate scores sum, and the exact dot product against a
 * slot's stored copy.
 */
#include "search/scoring.h"

#include "base/lane_dot.h"
#include "index/encoder.h"

namespace nembra {

void quantize_query(const float* x, std::uint64_t n, float* out) {
  moment_sums moments;
  for (std::uint64_t i = 0; i < n; ++i) moments.add(x[i]);
  const deviation_and_mean own = moments.finish(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint32_t code = standardised_code(x[i], own.mean, own.deviation);
    out[i] = reconstructed_value(code, own.deviation, own.mean);
  }
}

score_table_sums build_score_table(const float* scoring_query, const float* dim_mean,
                                   const float* dim_std, float* table) {
  // Both sums accumulate one dimension at a time in dimension order, which fixes their f32
  // rounding.
  score_table_sums sums{0.0f, 0.0f};
  for (std::uint64_t d = 0; d < dim; ++d) {
    float weight = scoring_query[d];
    if (dim_mean != nullptr) {
      weight = scoring_query[d] * dim_std[d];
      const float mean_product = scoring_query[d] * dim_mean[d];
      sums.mean_term = sums.mean_term + mean_product;
    }
    // Eight entries per dimension, one per 3-bit code, each the weight times that code's codebook
    // level.
    for (std::uint32_t c = 0; c < 8; ++c) table[8 * d + c] = weight * codebook_levels[c];
    sums.weight_sum = sums.weight_sum + weight;
  }
  return sums;
}

float exact_dot_product(const index_record& index, std::uint64_t slot, const float* q) {
  const std::uint64_t first = slot * dim;
  if (index.storage_kind == storage_int8) {
    const float sum = lane_dot_i8(index.int8_vectors.data() + first, q, dim);
    // The int8 dot is scaled once, at the end, by the slot's own scale.
    return sum * index.int8_scales[slot];
  }
  return lane_dot(index.f32_vectors.data() + first, q, dim);
}

}  // namespace nembra
