/*
 * Keeps each slot's copy of its rotated vector in the list that the storage kind selects, for
 * exact scoring to read. append_to_store dispatches on the kind. For int8, quantize_int8 derives
 * one scale per vector and int8_values rounds four values at a time with SSE. store_lengths_of and
 * truncate_store bracket an append, so that a failed addition can cut every list back together.
 */
#include "index/vector_store.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>

#include "base/prefetch.h"

namespace nembra {
namespace {

// The smallest largest-magnitude a scale is formed from, so that a zero vector divides by a
// positive scale instead of 0.
constexpr float smallest_int8_range = 1e-20f;

float int8_scale(const float* rotated) {
  float largest = 0.0f;
  for (std::uint64_t j = 0; j < dim; ++j) {
    const float magnitude = std::fabs(rotated[j]);
    if (magnitude > largest) largest = magnitude;  // false for NaN, which is passed over
  }
  // With a largest magnitude of 127 the scale is 1. An all-zero vector uses 1e-20 instead, so its
  // scale stays positive and every quotient is 0.
  const float range = largest > smallest_int8_range ? largest : smallest_int8_range;
  return range / 127.0f;
}

}  // namespace

void int8_values(const float* values, std::uint64_t count, float scale, std::int8_t* out) {
  const __m128 divisor = _mm_set1_ps(scale);
  const __m128 sign = _mm_set1_ps(-0.0f);
  const __m128 half = _mm_set1_ps(0.5f);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 low = _mm_set1_ps(-127.0f);
  const __m128 high = _mm_set1_ps(127.0f);
  const __m128 bound = _mm_set1_ps(128.0f);
  // Each step handles four values and there is no tail loop, so count must be a multiple of 4.
  for (std::uint64_t j = 0; j < count; j += 4) {
    const __m128 quotient = _mm_div_ps(_mm_loadu_ps(values + j), divisor);
    // Beyond +-128 every quotient ends at +-127, so it is held there first; then its
    // truncation toward zero converts exactly, and so does the part cut off, of which half or
    // more steps away from zero.
    const __m128 held = _mm_min_ps(_mm_max_ps(quotient, _mm_sub_ps(_mm_setzero_ps(), bound)), bound);
    const __m128 truncated = _mm_cvtepi32_ps(_mm_cvttps_epi32(held));
    const __m128 cut = _mm_andnot_ps(sign, _mm_sub_ps(held, truncated));
    // The step is plus or minus one, taking the sign of held, when the cut part is at least half.
    // 2.5 truncates to 2 and cuts 0.5, so the step +1 gives 3, and -2.5 gives -3. A quotient of
    // 200 is held at 128, cuts nothing and clamps to 127.
    const __m128 step = _mm_and_ps(_mm_cmpge_ps(cut, half), _mm_or_ps(_mm_and_ps(held, sign), one));
    __m128 nearest = _mm_min_ps(_mm_max_ps(_mm_add_ps(truncated, step), low), high);
    nearest = _mm_and_ps(nearest, _mm_cmpord_ps(quotient, quotient));  // NaN stores 0
    const __m128i words = _mm_cvttps_epi32(nearest);
    // Both packs saturate, but every word already lies in -127..127. The low four bytes then hold
    // the four values in order.
    const __m128i bytes = _mm_packs_epi16(_mm_packs_epi32(words, words), words);
    const std::int32_t four = _mm_cvtsi128_si32(bytes);
    std::memcpy(out + j, &four, 4);
  }
}

error quantize_int8(index_record& index, const float* rotated) {
  const float scale = int8_scale(rotated);
  const std::uint64_t scale_count = index.int8_scales.length();
  if (error e = index.int8_scales.push_back(scale); e != error::none) return e;
  std::int8_t* values = nullptr;
  if (error e = index.int8_vectors.extend(dim, values); e != error::none) {
    // The scale was pushed first, so it is removed here to keep exactly one scale per slot of
    // values.
    index.int8_scales.truncate(scale_count);
    return e;
  }
  int8_values(rotated, dim, scale, values);
  return error::none;
}

store_lengths store_lengths_of(const index_record& index) {
  return {index.f32_vectors.length(), index.int8_vectors.length(), index.int8_scales.length()};
}

error append_to_store(index_record& index, const float* rotated) {
  switch (index.storage_kind) {
    case storage_f32:
      return index.f32_vectors.append(rotated, dim);
    case storage_int8:
      return quantize_int8(index, rotated);
    default:
      return error::none;
  }
}

void truncate_store(index_record& index, const store_lengths& lengths) {
  index.f32_vectors.truncate(lengths.f32_values);
  index.int8_vectors.truncate(lengths.int8_values);
  index.int8_scales.truncate(lengths.int8_scales);
}

void prefetch_stored_vector(const index_record& index, std::uint64_t slot) {
  switch (index.storage_kind) {
    case storage_f32:
      prefetch_bytes(index.f32_vectors.data() + slot * dim, dim * sizeof(float));
      return;
    case storage_int8:
      prefetch_bytes(index.int8_vectors.data() + slot * dim, dim);
      __builtin_prefetch(index.int8_scales.data() + slot);
      return;
    default:
      return;
  }
}

bool store_is_complete(const index_record& index) {
  std::uint64_t expected;
  // A product that overflows cannot equal any list length, so the store counts as incomplete.
  if (!checked_multiply(index.slot_count(), dim, expected)) return false;
  switch (index.storage_kind) {
    case storage_f32:
      return index.f32_vectors.length() == expected;
    case storage_int8:
      return index.int8_vectors.length() == expected;
    default:
      return false;
  }
}

}  // namespace nembra
