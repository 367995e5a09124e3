/*
 * Scalar reference forms of the lane rule: element j accumulates into lane j % lanes through
 * lane_fma, and sum_lanes combines the lanes at the end, so a faster form matches bit for bit only
 * when it keeps the same lane assignment and final sum.
 */
#include "reference/lane_dot_reference.h"

#include "base/lane_dot.h"

namespace nembra {

float lane_dot_reference(const float* a, const float* b, std::uint64_t n) {
  float acc[lanes] = {};
  // With 8 lanes, elements 3 and 11 would share lane 3, in that order.
  for (std::uint64_t j = 0; j < n; ++j) acc[j % lanes] = lane_fma(a[j], b[j], acc[j % lanes]);
  return sum_lanes(acc);
}

float lane_dot_i8_reference(const std::int8_t* v, const float* q, std::uint64_t n) {
  float acc[lanes] = {};
  for (std::uint64_t j = 0; j < n; ++j) {
    // Each int8 converts to float exactly before the multiply-add.
    acc[j % lanes] = lane_fma(static_cast<float>(v[j]), q[j], acc[j % lanes]);
  }
  return sum_lanes(acc);
}

void lane_subtract_scaled_then_dot_reference(float* matrix, std::uint64_t rows, std::uint64_t n,
                                             const float* subtract, const float* scales,
                                             const float* next, float* out) {
  for (std::uint64_t i = 0; i < rows; ++i) {
    float* row = matrix + i * n;
    // The row is updated in place before its dot with next; when next is null, out is left
    // untouched.
    for (std::uint64_t j = 0; j < n; ++j) row[j] = row[j] - scales[i] * subtract[j];
    if (next != nullptr) out[i] = lane_dot_reference(row, next, n);
  }
}

}  // namespace nembra
