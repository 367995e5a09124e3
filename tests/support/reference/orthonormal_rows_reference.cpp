/*
 * Reference Gram-Schmidt for orthonormal rows, one row at a time, with every dot product taken by
 * the plain lane rule.
 */
#include "reference/orthonormal_rows_reference.h"

#include "base/build.h"
#include "index/random_matrices.h"
#include "reference/lane_dot_reference.h"

namespace nembra {

void orthogonalise_row_reference(float* row, std::uint64_t width, const float* finished,
                                 std::uint64_t finished_count) {
  for (std::uint64_t c = 0; c < finished_count; ++c) {
    const float* other = finished + c * width;
    // The dot product uses the row as already reduced by the earlier finished rows, so the order
    // of subtraction matters bit for bit.
    const float d = lane_dot_reference(row, other, width);
    for (std::uint64_t j = 0; j < width; ++j) row[j] = row[j] - d * other[j];
  }
}

bool normalise_row_reference(float* row, std::uint64_t width) {
  return divide_by_norm(row, width, lane_dot_reference(row, row, width));
}

void draw_rotation_reference(float* rotation, xoshiro256pp& stream) {
  // The source's stream is written back so that the caller's stream ends past every draw the
  // rotation used.
  normal_source source{stream};
  draw_orthonormal_rows_reference(rotation, dim, dim, source);
  stream = source.stream;
}

}  // namespace nembra
