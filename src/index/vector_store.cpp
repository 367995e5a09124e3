#include "index/vector_store.h"

#include <cmath>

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
  const float range = largest > smallest_int8_range ? largest : smallest_int8_range;
  return range / 127.0f;
}

std::int8_t int8_value(float value, float scale) {
  const float quotient = value / scale;
  if (std::isnan(quotient)) return 0;
  // |value| <= largest, so |quotient| exceeds 127 by a rounding error at most; the clamp only
  // keeps the conversion defined.
  const float nearest = std::fmin(std::fmax(std::round(quotient), -127.0f), 127.0f);
  return static_cast<std::int8_t>(nearest);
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
