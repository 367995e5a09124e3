#include "index/orthonormal_rows.h"

#include <cmath>

#include "base/lane_dot.h"

namespace nembra {

namespace {

// The block's rows should stay in the core's second-level cache while every finished row
// passes through them.
constexpr std::uint64_t block_bytes = std::uint64_t{256} << 10;

}  // namespace

bool divide_by_norm(float* row, std::uint64_t width, float sum_of_squares) {
  const float norm = std::sqrt(sum_of_squares);
  if (!(norm > rotation_norm_floor)) return false;
  for (std::uint64_t j = 0; j < width; ++j) row[j] = row[j] / norm;
  return true;
}

std::uint64_t orthonormal_block_rows(std::uint64_t width) {
  const std::uint64_t rows = block_bytes / (width * sizeof(float));
  return rows < 8 ? 8 : (rows > max_orthonormal_block_rows ? max_orthonormal_block_rows : rows);
}

void orthogonalise_rows_against(float* rows, std::uint64_t count, std::uint64_t width,
                                const float* finished, std::uint64_t finished_count) {
  if (finished_count == 0) return;
  // d[c % 2][i] is row i's dot product with finished row c, taken just before row c is
  // subtracted. The pass that subtracts row c also takes the dot products with row c + 1 on
  // the updated values, so each finished row costs one pass over the block.
  float d[2][max_orthonormal_block_rows];
  lane_matrix_vector(rows, count, width, finished, d[0]);
  for (std::uint64_t c = 0; c < finished_count; ++c) {
    const float* next = c + 1 < finished_count ? finished + (c + 1) * width : nullptr;
    lane_subtract_scaled_then_dot(rows, count, width, finished + c * width, d[c % 2], next,
                                  d[(c + 1) % 2]);
  }
}

std::uint64_t finish_rows_in_order(float* rows, std::uint64_t count, std::uint64_t width) {
  float d[max_orthonormal_block_rows];
  for (std::uint64_t k = 0; k < count; ++k) {
    float* row = rows + k * width;
    if (!divide_by_norm(row, width, lane_dot(row, row, width))) return k;
    float* later = row + width;
    const std::uint64_t later_count = count - k - 1;
    lane_matrix_vector(later, later_count, width, row, d);
    lane_subtract_scaled_then_dot(later, later_count, width, row, d, nullptr, nullptr);
  }
  return count;
}

}  // namespace nembra
