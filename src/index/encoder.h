// The 3-bit encoder of stored vectors, and the arithmetic it shares with the query side:
// the vector's own mean and deviation, the code of a standardised value and the value a code
// stands for. Both sides must follow these rules to the bit, so they live here once. No step
// fuses a product into a sum: the build forbids contraction, and every product below is
// rounded to its type before it is added.
#pragma once

#include <cmath>
#include <cstdint>

#include "index/vector_record.h"

namespace nembra {

// The deviation floor keeps every code finite: a constant vector divides by 1e-12, not by 0.
inline constexpr double deviation_floor = 1e-12;

// A vector's own deviation and mean, each narrowed to f32 after being formed in f64.
struct deviation_and_mean {
  float deviation;  // at least f32(1e-12)
  float mean;
};

// f64 first and second moments of a sequence of f32 values, added one at a time in the order
// given (no parallel lanes, so the result does not depend on the CPU level).
class moment_sums {
 public:
  void add(float value) {
    const double wide = value;
    sum_ += wide;
    sum_of_squares_ += wide * wide;
  }

  // Mean and deviation over `count` values: quotients by the count (not products with its
  // reciprocal, which round differently when the count is not a power of two); a negative or
  // NaN variance counts as 0, and the deviation is at least 1e-12. A NaN value gives a NaN
  // mean and the floor deviation.
  deviation_and_mean finish(std::uint64_t count) const {
    const double n = static_cast<double>(count);
    const double mean = sum_ / n;
    const double mean_square = sum_of_squares_ / n;
    double variance = mean_square - mean * mean;
    if (!(variance >= 0.0)) variance = 0.0;
    double deviation = std::sqrt(variance);
    if (deviation < deviation_floor) deviation = deviation_floor;
    return {static_cast<float>(deviation), static_cast<float>(mean)};
  }

 private:
  double sum_ = 0.0;
  double sum_of_squares_ = 0.0;
};

// The code of value standardised by a mean and deviation: z = (value - mean) / deviation in
// f32, each operation rounded, then the codebook rule (NaN gives 7).
inline std::uint32_t standardised_code(float value, float mean, float deviation) {
  const float centred = value - mean;
  return codebook_code(centred / deviation);
}

// The value a code stands for: deviation times the code's level, rounded to f32, plus the
// mean, rounded to f32.
inline float reconstructed_value(std::uint32_t code, float deviation, float mean) {
  const float scaled = deviation * codebook_levels[code];
  return scaled + mean;
}

// The record's correction N / P from the f64 sums N = sum y_j^2 and P = sum y_j x_j, rounded
// to f32; 1 when |P| is at most 1e-12 or P is NaN.
inline float correction_factor(double sum_of_squares, double sum_of_products) {
  if (std::fabs(sum_of_products) > 1e-12) {
    return static_cast<float>(sum_of_squares / sum_of_products);
  }
  return 1.0f;
}

// Encodes one rotated vector of `dim` values under `id`. With statistics (`dim_mean` and
// `dim_std`, `dim` values each, both given or both null) every coordinate is first
// standardised by its dimension's mean and deviation, and the reconstruction is taken back to
// the rotated space before the correction is formed. NaN and infinite values are encoded by the
// same rules, never rejected. Reads its inputs only; allocates nothing and cannot fail.
vector_record encode_vector_record(std::uint64_t id, const float* rotated, const float* dim_mean,
                                   const float* dim_std);

}  // namespace nembra
