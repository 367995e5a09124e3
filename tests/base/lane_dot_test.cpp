// The fast dot products equal the plain lane rule bit for bit, on random and adversarial data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/build.h"
#include "base/lane_dot.h"
#include "reference/lane_dot_reference.h"

namespace nembra {
namespace {

std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Equal bit for bit, except that any two NaNs count as equal (payloads may differ).
void expect_same(float fast, float plain) {
  if (std::isnan(fast) && std::isnan(plain)) return;
  EXPECT_EQ(bits_of(fast), bits_of(plain)) << fast << " vs " << plain;
}

// Vectors whose values are drawn from a menu that mixes ordinary numbers with the values that
// break careless arithmetic.
std::vector<float> adversarial(std::mt19937& random, std::uint64_t n, bool specials) {
  const float menu[] = {0.0f, -0.0f, 1e-40f, -1e-42f, std::numeric_limits<float>::min(),
                        1e30f, -1e30f, 3.0f, -0.5006f, 0.5006f};
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, 9);
  std::vector<float> v(n);
  for (float& x : v) x = pick(random) < 7 ? normal(random) : menu[pick(random)];
  if (specials) {
    v[n / 3] = std::numeric_limits<float>::infinity();
    v[n / 2] = std::numeric_limits<float>::quiet_NaN();
  }
  return v;
}

TEST(LaneDot, FastFormsEqualThePlainRule) {
  std::mt19937 random(7);
  for (std::uint64_t n : {std::uint64_t{8}, std::uint64_t{64}, dim, routing_bits}) {
    for (int trial = 0; trial < 50; ++trial) {
      const bool specials = trial % 10 == 9;
      const auto a = adversarial(random, n, specials);
      const auto b = adversarial(random, n, false);
      expect_same(lane_dot(a.data(), b.data(), n), lane_dot_reference(a.data(), b.data(), n));
      std::vector<std::int8_t> v(n);
      for (auto& x : v) x = static_cast<std::int8_t>(random() % 255 - 127);
      expect_same(lane_dot_i8(v.data(), a.data(), n),
                  lane_dot_i8_reference(v.data(), a.data(), n));
    }
  }
}

TEST(LaneDot, MatrixVectorEqualsOneDotPerRow) {
  // Rows around the kernels' group sizes; lengths up to dim, which the baseline kernel widens
  // on its stack, and beyond it.
  std::mt19937 random(11);
  for (std::uint64_t n : {std::uint64_t{8}, dim, 2 * dim}) {
    for (std::uint64_t rows : {1, 3, 4, 7, 17}) {
      SCOPED_TRACE(testing::Message() << n << " x " << rows);
      const auto matrix = adversarial(random, rows * n, rows == 7);
      const auto x = adversarial(random, n, false);
      std::vector<float> out(rows);
      lane_matrix_vector(matrix.data(), rows, n, x.data(), out.data());
      for (std::uint64_t i = 0; i < rows; ++i) {
        expect_same(out[i], lane_dot_reference(matrix.data() + i * n, x.data(), n));
      }
    }
  }
}

TEST(LaneDot, MatrixVectorsEqualOneDotPerRowAndVector) {
  // Row counts and vector counts around the kernel's group sizes (remainders of both), vectors
  // apart by a stride longer than a vector, results apart by a stride longer than a row of
  // results (the gaps keep their value), a NaN and an infinity in some of them.
  std::mt19937 random(17);
  for (std::uint64_t n : {std::uint64_t{8}, std::uint64_t{64}, dim, 2 * dim}) {
    for (std::uint64_t rows : {1, 2, 3, 5, 8}) {
      for (std::uint64_t count : {1, 2, 3, 4, 5, 8, 9, 17}) {
        SCOPED_TRACE(testing::Message() << n << " x " << rows << ", " << count << " vectors");
        const std::uint64_t stride = n + 8;
        const auto matrix = adversarial(random, rows * n, count == 5);
        const auto xs = adversarial(random, count * stride, count == 9);
        const std::uint64_t out_stride = rows + 3;
        std::vector<float> out(count * out_stride, -1.0f);
        lane_matrix_vectors(matrix.data(), rows, n, xs.data(), stride, count, out.data(),
                            out_stride);
        for (std::uint64_t v = 0; v < count; ++v) {
          for (std::uint64_t i = 0; i < rows; ++i) {
            expect_same(out[v * out_stride + i],
                        lane_dot_reference(matrix.data() + i * n, xs.data() + v * stride, n));
          }
          for (std::uint64_t i = rows; i < out_stride; ++i) {
            expect_same(out[v * out_stride + i], -1.0f);
          }
        }
      }
    }
  }
}

TEST(LaneDot, SubtractScaledThenDotEqualsThePlainStepPerRow) {
  std::mt19937 random(13);
  for (std::uint64_t rows : {1, 2, 3, 4, 5, 9}) {
    for (bool with_dot : {true, false}) {
      auto fast = adversarial(random, rows * dim, rows == 5);
      auto plain = fast;
      const auto subtract = adversarial(random, dim, false);
      const auto next = adversarial(random, dim, false);
      const auto scales = adversarial(random, rows, false);
      std::vector<float> fast_out(rows, -1.0f), plain_out(rows, -1.0f);
      const float* next_row = with_dot ? next.data() : nullptr;
      lane_subtract_scaled_then_dot(fast.data(), rows, dim, subtract.data(), scales.data(),
                                    next_row, fast_out.data());
      lane_subtract_scaled_then_dot_reference(plain.data(), rows, dim, subtract.data(),
                                              scales.data(), next_row, plain_out.data());
      for (std::uint64_t k = 0; k < fast.size(); ++k) expect_same(fast[k], plain[k]);
      for (std::uint64_t i = 0; i < rows; ++i) expect_same(fast_out[i], plain_out[i]);
    }
  }
}

TEST(LaneDot, SubtractScaledRoundsTheProductFirst) {
  // 1 - (x * x) with x = 1 + 2^-12: the product 1 + 2^-11 + 2^-24 rounds to 1 + 2^-11 (ties to
  // even), so the row element becomes exactly -2^-11; a fused multiply-add would keep the 2^-24.
  const float x = 1.0f + 0x1p-12f;
  std::vector<float> row(8, 1.0f), subtract(8, x);
  const float scale = x;
  lane_subtract_scaled_then_dot(row.data(), 1, 8, subtract.data(), &scale, nullptr, nullptr);
  EXPECT_EQ(row[0], -0x1p-11f);
}

TEST(LaneDot, ElementJGoesToLaneJModLAndTheLanesAreAddedFromLaneZero) {
  // Element L lands in lane 0 with element 0: 1e8 and -1e8 cancel there, and the 1 of lane 1
  // survives. A single running sum would lose it: f32(1e8 + 1) is 1e8.
  std::vector<float> a(2 * lanes, 0.0f), b(2 * lanes, 1.0f);
  a[0] = 1e8f;
  a[1] = 1.0f;
  a[lanes] = -1e8f;
  EXPECT_EQ(lane_dot_reference(a.data(), b.data(), a.size()), 1.0f);
  EXPECT_EQ(lane_dot(a.data(), b.data(), a.size()), 1.0f);

  // Lanes 1, 1e8, -1e8: added from lane 0 the 1 is lost in 1e8 and the sum is 0; added from
  // the last lane down, 1e8 - 1e8 comes first and the sum is 1.
  std::fill(a.begin(), a.end(), 0.0f);
  a[0] = 1.0f;
  a[1] = 1e8f;
  a[2] = -1e8f;
  EXPECT_EQ(lane_dot_reference(a.data(), b.data(), a.size()), 0.0f);
  EXPECT_EQ(lane_dot(a.data(), b.data(), a.size()), 0.0f);
}

TEST(LaneDot, FusedMultiplyAddRoundsOnce) {
  // (1 + 2^-23)^2 is 1 + 2^-22 + 2^-46. Adding -(1 + 2^-22) leaves 2^-46 exactly when the
  // product is not rounded to f32 first; an unfused f32 product would give 0.
  const float x = 1.0f + 0x1p-23f;
  EXPECT_EQ(lane_fma(x, x, -(1.0f + 0x1p-22f)), 0x1p-46f);
}

TEST(LaneDot, BaselineFormsTheFusedMultiplyAddInF64ThenNarrows) {
  // a * b = 2^-24 + 7 * 2^-69 exactly (0xb2579e * 0xb7bc92 = 2^47 + 28), so 1 + a * b lies
  // just above the midpoint between 1 and the next f32. Rounded once, that gives 1 + 2^-23.
  // Formed in f64 first, the sum rounds to the midpoint itself (the excess is below half an
  // f64 step), and the narrowing then ties to even: 1.
  const float a = 0x1.64af3cp+0f;
  const float b = 0x1.6f7924p-25f;
  const float expected = software_fma ? 1.0f : 1.0f + 0x1p-23f;
  EXPECT_EQ(lane_fma(a, b, 1.0f), expected);
  // The same step inside a dot product: lane 0 holds 1 (element 0) when element L arrives.
  std::vector<float> x(2 * lanes, 0.0f), y(2 * lanes, 0.0f);
  x[0] = y[0] = 1.0f;
  x[lanes] = a;
  y[lanes] = b;
  EXPECT_EQ(lane_dot_reference(x.data(), y.data(), x.size()), expected);
  EXPECT_EQ(lane_dot(x.data(), y.data(), x.size()), expected);
}

}  // namespace
}  // namespace nembra
