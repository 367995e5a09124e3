#include "index/vector_store.h"

#include <cmath>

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
  const float range = largest > smallest_int8_range ? largest : smallest_int8_range;
  return range / 127.0f;
}

// The integer nearest to x, halves away from zero, for |x| below 2^31. Written out because the
// C libraries do not agree on roundf: one adds 0.5 and takes the floor, which rounds
// 0.49999997 (0.5 minus half an ulp) up to 1. The fraction x - whole is exact.
std::int32_t round_half_away(float x) {
  std::int32_t whole = static_cast<std::int32_t>(x);  // toward zero
  const float fraction = x - static_cast<float>(whole);
  if (fraction >= 0.5f) ++whole;
  if (fraction <= -0.5f) --whole;
  return whole;
}

std::int8_t int8_value(float value, float scale) {
  const float quotient = value / scale;
  if (std::isnan(quotient)) return 0;
  // |value| <= largest, so |quotient| exceeds 127 by a rounding error at most; the clamps only
  // keep the conversions defined.
  const float bounded = std::fmin(std::fmax(quotient, -128.0f), 128.0f);
  const std::int32_t nearest = round_half_away(bounded);
  return static_cast<std::int8_t>(nearest < -127 ? -127 : nearest > 127 ? 127 : nearest);
}

}  // namespace

error quantize_int8(index_record& index, const float* rotated) {
  const float scale = int8_scale(rotated);
  const std::uint64_t scale_count = index.int8_scales.length();
  if (error e = index.int8_scales.push_back(scale); e != error::none) return e;
  std::int8_t* values = nullptr;
  if (error e = index.int8_vectors.extend(dim, values); e != error::none) {
    index.int8_scales.truncate(scale_count);
    return e;
  }
  for (std::uint64_t j = 0; j < dim; ++j) values[j] = int8_value(rotated[j], scale);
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

bool store_is_complete(const index_record& index) {
  std::uint64_t expected;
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
