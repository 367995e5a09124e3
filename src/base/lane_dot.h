// The lane rule of every matrix-vector product and exact score: element j goes to lane
// j mod L, each lane accumulates with a fused multiply-add in element order starting from +0,
// and the lanes are then added one at a time, lane 0 first. L and the form of the fused
// multiply-add are build constants (build.h). A wider register may carry several independent
// sums (rows, queries), never more lanes of one sum.
#pragma once

#include <cmath>
#include <cstdint>

#include "base/build.h"

namespace nembra {

// One fused multiply-add of a lane: a*b + acc rounded once to f32, or at baseline formed in
// f64 (exact product, rounded sum) and narrowed to f32.
inline float lane_fma(float a, float b, float acc) {
  if constexpr (software_fma) {
    return static_cast<float>(static_cast<double>(a) * static_cast<double>(b) +
                              static_cast<double>(acc));
  } else {
    return std::fma(a, b, acc);
  }
}

// Adds the lanes one at a time, lane 0 first.
inline float sum_lanes(const float* lane_sums) {
  float sum = lane_sums[0];
  for (std::uint64_t l = 1; l < lanes; ++l) sum += lane_sums[l];
  return sum;
}

// The forms with the build's vector instructions; n must be a multiple of 8. The tests hold
// each equal, bit for bit, to the rule written out element by element (their
// reference/lane_dot_reference.h).
float lane_dot(const float* a, const float* b, std::uint64_t n);
// Sum of v_j * q_j with each int8 v_j converted exactly to f32.
float lane_dot_i8(const std::int8_t* v, const float* q, std::uint64_t n);

// out[i] = lane_dot(matrix + i*n, x, n) for i < rows: a row-major matrix times a vector, with
// several rows sharing each load of x.
void lane_matrix_vector(const float* matrix, std::uint64_t rows, std::uint64_t n, const float* x,
                        float* out);

// out[v*out_stride + i] = lane_dot(matrix + i*n, xs + v*x_stride, n) for i < rows and
// v < count: a row-major matrix times `count` vectors at once (the rotation of a block of
// queries), each row of the matrix read once for all of them. Every sum is formed exactly as
// lane_dot forms it alone. out_stride is at least rows; `out` must not overlap the inputs; n
// must be a multiple of 8.
void lane_matrix_vectors(const float* matrix, std::uint64_t rows, std::uint64_t n,
                         const float* xs, std::uint64_t x_stride, std::uint64_t count,
                         float* out, std::uint64_t out_stride);

// One step of orthogonalising several rows against a sequence of rows, fused into one pass:
// each row i of the row-major matrix (rows x n) becomes row - (scales[i] * subtract), element
// by element, the product rounded to f32 before the subtraction (no fused multiply-add); then,
// when `next` is not null, out[i] = lane_dot(updated row i, next, n). Each row sees the same
// operations as it would alone. `out` must not overlap `scales`; n must be a multiple of 8.
void lane_subtract_scaled_then_dot(float* matrix, std::uint64_t rows, std::uint64_t n,
                                   const float* subtract, const float* scales, const float* next,
                                   float* out);

}  // namespace nembra
