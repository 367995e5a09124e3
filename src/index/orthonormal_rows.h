// Rows made orthonormal one after another by single-pass modified Gram-Schmidt in f32: the way
// an index's rotation is drawn. Row r is filled with fresh values, then for each earlier row c
// in ascending order d = lane_dot(row r, row c) and row r becomes row r - (d * row c) element by
// element (the product rounded first); finally row r is divided by its norm. A row whose norm
// is not above rotation_norm_floor (or is NaN) is filled again from where the values stand and
// orthogonalised again. Dot products and the sum of squares follow the lane rule (lane_dot.h).
//
// Two forms give the same bits: a plain one, row by row, and a blocked one that carries a block
// of new rows through each finished row together, reading the finished row once per block.
#pragma once

#include <concepts>
#include <cstdint>

namespace nembra {

inline constexpr float rotation_norm_floor = 1e-6f;
// The most rows the blocked form carries together.
inline constexpr std::uint64_t max_orthonormal_block_rows = 256;

// Where row values come from: next() gives the next value, and a copy of a source gives the same
// values from the point where it was copied.
template <class S>
concept row_value_source = std::copyable<S> && requires(S source) {
  { source.next() } -> std::same_as<float>;
};

// The test of the norm and the division of every form: when the norm (the square root of
// `sum_of_squares`, the row's lane-rule dot product with itself) is above rotation_norm_floor,
// divides the row by it and returns true; otherwise (NaN included) returns false and leaves the
// row as it was.
bool divide_by_norm(float* row, std::uint64_t width, float sum_of_squares);

// The steps of the blocked form, with the build's vector instructions; width is a multiple of
// 8. (The tests keep the plain form, one row at a time: reference/orthonormal_rows_reference.h.)
// Carries each of the `count` rows at `rows` through the finished rows 0 .. finished_count-1
// at `finished`, exactly as the plain form would carry each alone. count is at
// most max_orthonormal_block_rows.
void orthogonalise_rows_against(float* rows, std::uint64_t count, std::uint64_t width,
                                const float* finished, std::uint64_t finished_count);
// Finishes the `count` rows at `rows`, which are already orthogonal to every earlier row, in
// order: row k is normalised, then the rows after it are orthogonalised against it. Returns the
// number of rows finished before the first whose norm was not above the floor (count when none
// did); the rows after a failed one are left half done. count is at most
// max_orthonormal_block_rows.
std::uint64_t finish_rows_in_order(float* rows, std::uint64_t count, std::uint64_t width);
// How many new rows of this width the blocked form should carry together: as many as stay in
// the core's second-level cache, within 8 .. max_orthonormal_block_rows.
std::uint64_t orthonormal_block_rows(std::uint64_t width);

template <row_value_source S>
void fill_row(float* row, std::uint64_t width, S& source) {
  for (std::uint64_t j = 0; j < width; ++j) row[j] = source.next();
}

// Fills `count` rows of `width` values at `rows` (row-major) with orthonormal rows drawn from
// `source`, `block` rows at a time (1 .. max_orthonormal_block_rows); any block size gives the
// same rows and leaves the source where drawing them one at a time would. width must be a
// multiple of 8.
template <row_value_source S>
void draw_orthonormal_rows(float* rows, std::uint64_t count, std::uint64_t width,
                           std::uint64_t block, S& source) {
  std::uint64_t first = 0;
  while (first < count) {
    const std::uint64_t block_count = count - first < block ? count - first : block;
    float* block_rows = rows + first * width;
    const S block_start = source;
    for (std::uint64_t k = 0; k < block_count; ++k) fill_row(block_rows + k * width, width, source);
    orthogonalise_rows_against(block_rows, block_count, width, rows, first);
    const std::uint64_t finished = finish_rows_in_order(block_rows, block_count, width);
    if (finished < block_count) {
      // Row first + finished is drawn again. Drawn alone it would take its fresh values right
      // after its first ones, and every later row after those: the rows drawn ahead of it are
      // dropped and the source goes back to just past the failed row's values.
      source = block_start;
      for (std::uint64_t i = 0; i < (finished + 1) * width; ++i) (void)source.next();
    }
    first += finished;
  }
}

}  // namespace nembra
