// The rotation drawn plainly, one row at a time and each step written out with the plain lane
// rule: the form that the library's blocked drawing (index/orthonormal_rows.h,
// index/random_matrices.h) is tested equal to, bit for bit.
#pragma once

#include <cstdint>

#include "base/random.h"
#include "index/orthonormal_rows.h"

namespace nembra {

// Subtracts from `row` its component along each of the `finished_count` rows at `finished`, in
// ascending order.
void orthogonalise_row_reference(float* row, std::uint64_t width, const float* finished,
                                 std::uint64_t finished_count);
// Divides the row by its norm and returns true when the norm is above the floor; otherwise
// returns false and leaves the row as it was.
bool normalise_row_reference(float* row, std::uint64_t width);

// Fills `count` rows of `width` values at `rows` (row-major) with orthonormal rows, plainly:
// one row at a time, each element step by step. Leaves the source past every value it used.
template <row_value_source S>
void draw_orthonormal_rows_reference(float* rows, std::uint64_t count, std::uint64_t width,
                                     S& source) {
  for (std::uint64_t r = 0; r < count; ++r) {
    float* row = rows + r * width;
    do {
      fill_row(row, width, source);
      orthogonalise_row_reference(row, width, rows, r);
    } while (!normalise_row_reference(row, width));
  }
}

// draw_rotation's matrix drawn plainly, row by row.
void draw_rotation_reference(float* rotation, xoshiro256pp& stream);

}  // namespace nembra
