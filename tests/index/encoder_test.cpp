// The 3-bit encoder: hand-worked records, the degenerate vectors, values that land exactly on
// the codebook thresholds, and the quotients by dim.
#include <gtest/gtest.h>

#include <bit>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "base/build.h"
#include "float_values.h"
#include "index/encoder.h"

namespace nembra {
namespace {

using test::nan_value;
const float floor_sigma = static_cast<float>(1e-12);

std::uint32_t code_at(const vector_record& record, std::uint64_t j) {
  return (record.code_words[j / 8] >> (3 * (j % 8))) & 7;
}

// The correction worked out independently: the vectors below are chosen so that both sums are
// exact in long double and in double alike.
float expected_correction(const std::vector<float>& y, const std::vector<float>& x) {
  long double n = 0, p = 0;
  for (std::uint64_t j = 0; j < dim; ++j) {
    n += static_cast<long double>(y[j]) * y[j];
    p += static_cast<long double>(y[j]) * x[j];
  }
  return static_cast<float>(static_cast<double>(n) / static_cast<double>(p));
}

TEST(Encoder, HandWorkedRecordWithoutStatistics) {
  // y = 0.5 + {-3, -1, 1, 3} repeated: mean 0.5, mean square 5.25, variance exactly 5, so
  // z = {-3, -1, 1, 3} / sqrt(5) = {-1.342, -0.447, 0.447, 1.342}, codes {1, 3, 4, 6}.
  const float offsets[4] = {-3, -1, 1, 3};
  const std::uint32_t codes[4] = {1, 3, 4, 6};
  std::vector<float> y(dim), x(dim);
  for (std::uint64_t j = 0; j < dim; ++j) y[j] = 0.5f + offsets[j % 4];

  const vector_record record = encode_vector_record(42, y.data(), nullptr, nullptr);
  const float sigma = static_cast<float>(std::sqrt(5.0));
  EXPECT_EQ(record.id, 42u);
  EXPECT_EQ(record.sigma, sigma);
  EXPECT_EQ(record.mu, 0.5f);
  for (std::uint64_t j = 0; j < dim; ++j) {
    ASSERT_EQ(code_at(record, j), codes[j % 4]) << j;
    const float scaled = sigma * codebook_levels[codes[j % 4]];
    x[j] = scaled + 0.5f;
  }
  EXPECT_EQ(record.correction, expected_correction(y, x));
  for (std::uint64_t w = 0; w < code_word_count; ++w) EXPECT_EQ(record.code_words[w] >> 24, 0u);
}

TEST(Encoder, HandWorkedRecordWithStatistics) {
  // e = (y - m) / s = {-1, -2, 1, 6}: mean 1, variance 38/4 - 1 = 9.5, z = {-2, -3, 0, 5} /
  // sqrt(9.5) = {-0.649, -0.973, 0, 1.622}, codes {2, 2, 4, 6}. The reconstruction goes back
  // through s and m, and the correction uses the raw y.
  const float ys[4] = {-2.5f, -0.5f, 1.5f, 3.5f};
  const float ms[4] = {-0.5f, 0.5f, -0.5f, 0.5f};
  const float ss[4] = {2.0f, 0.5f, 2.0f, 0.5f};
  const std::uint32_t codes[4] = {2, 2, 4, 6};
  std::vector<float> y(dim), m(dim), s(dim), x(dim);
  for (std::uint64_t j = 0; j < dim; ++j) {
    y[j] = ys[j % 4];
    m[j] = ms[j % 4];
    s[j] = ss[j % 4];
  }
  const vector_record record = encode_vector_record(7, y.data(), m.data(), s.data());
  const float sigma = static_cast<float>(std::sqrt(9.5));
  EXPECT_EQ(record.sigma, sigma);
  EXPECT_EQ(record.mu, 1.0f);
  for (std::uint64_t j = 0; j < dim; ++j) {
    ASSERT_EQ(code_at(record, j), codes[j % 4]) << j;
    const float scaled = sigma * codebook_levels[codes[j % 4]];
    const float working = scaled + 1.0f;
    const float restored = working * s[j];
    x[j] = restored + m[j];
  }
  EXPECT_EQ(record.correction, expected_correction(y, x));
}

TEST(Encoder, DegenerateVectors) {
  struct degenerate_case {
    const char* name;
    float fill;
    bool nan_mean;
    std::uint32_t code;
  };
  // Zeros: nothing to divide by, every z is 0 (code 4) and P is 0. One NaN: the mean is NaN,
  // the variance counts as 0, every z is NaN (code 7) and P is NaN. Both keep correction 1.
  const degenerate_case cases[] = {{"zeros", 0.0f, false, 4}, {"one NaN", 0.0f, true, 7}};
  for (const degenerate_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> y(dim, c.fill);
    if (c.nan_mean) y[dim / 2] = nan_value;
    const vector_record record = encode_vector_record(1, y.data(), nullptr, nullptr);
    EXPECT_EQ(record.sigma, floor_sigma);
    EXPECT_EQ(std::isnan(record.mu), c.nan_mean);
    if (!c.nan_mean) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(record.mu), 0u);
    }
    EXPECT_EQ(record.correction, 1.0f);
    for (std::uint64_t j = 0; j < dim; ++j) ASSERT_EQ(code_at(record, j), c.code) << j;
  }
}

// The f32 value whose quotient by `divisor` is exactly `target`, searched near the product.
float numerator_for(float target, float divisor) {
  float candidate = target * divisor;
  for (int step = 0; step < 64; ++step) candidate = std::nextafter(candidate, 0.0f);
  for (int step = 0; step < 128; ++step) {
    if (candidate / divisor == target) return candidate;
    candidate = std::nextafter(candidate, target > 0 ? 1.0f : -1.0f);
  }
  ADD_FAILURE() << "no numerator gives " << target;
  return 0.0f;
}

TEST(Encoder, ValuesOnThresholdsTakeTheUpperCode) {
  // Tiny values in adjacent +a, -a pairs keep the mean exactly 0 and the deviation below the
  // floor, so sigma is f32(1e-12) and z = a / sigma exactly: each a is chosen to make z a
  // threshold, or the f32 just below it. Zeros and -0 both give z of +-0, code 4.
  std::vector<float> y(dim, 0.0f);
  struct placed {
    std::uint64_t position;
    std::uint32_t code;
  };
  std::vector<placed> expected;
  std::uint64_t next = 0;
  auto place_pair = [&](float z, std::uint32_t code, std::uint32_t mirrored_code) {
    const float a = numerator_for(z, floor_sigma);
    y[next] = a;
    y[next + 1] = -a;
    expected.push_back({next, code});
    expected.push_back({next + 1, mirrored_code});
    next += 2;
  };
  for (std::uint32_t k = 0; k < 7; ++k) {
    if (k == 3) continue;  // the threshold 0 is met by the zeros
    const float t = codebook_thresholds[k];
    // -t is threshold 6 - k, so -a sits on it (code 7 - k); the mirror of "just below t" is
    // just above threshold 6 - k, which has the same code.
    place_pair(t, k + 1, 7 - k);
    place_pair(std::nextafter(t, -2.0f), k, 7 - k);
  }
  y[next] = -0.0f;
  expected.push_back({next, 4});
  expected.push_back({next + 1, 4});

  const vector_record record = encode_vector_record(3, y.data(), nullptr, nullptr);
  ASSERT_EQ(record.sigma, floor_sigma);
  ASSERT_EQ(std::bit_cast<std::uint32_t>(record.mu), 0u);
  for (const placed& p : expected) {
    EXPECT_EQ(code_at(record, p.position), p.code) << "value " << y[p.position];
  }
}

TEST(Encoder, CodeRuleOnThresholdsAndSpecialValues) {
  struct code_case {
    float z;
    std::uint32_t code;
  };
  const code_case cases[] = {
      {-1.748f, 1}, {-1.05f, 2}, {-0.5006f, 3}, {0.0f, 4}, {-0.0f, 4}, {0.5006f, 5},
      {1.05f, 6}, {1.748f, 7}, {std::nextafter(-1.748f, -2.0f), 0},
      {std::nextafter(0.0f, -1.0f), 3},
      {-std::numeric_limits<float>::infinity(), 0}, {std::numeric_limits<float>::infinity(), 7},
      {nan_value, 7}, {-nan_value, 7}};
  for (const code_case& c : cases) EXPECT_EQ(codebook_code(c.z), c.code) << c.z;
  EXPECT_EQ(standardised_code(-0.0f, 0.0f, 1.0f), 4u);  // -0 - +0 is -0
}

TEST(Encoder, CorrectionNeedsProductSumStrictlyAboveOneTrillionth) {
  struct correction_case {
    double n, p;
    float expected;
  };
  const double boundary = 1e-12;
  const double above = std::nextafter(boundary, 1.0);
  const correction_case cases[] = {
      {2e-12, boundary, 1.0f},
      {2e-12, -boundary, 1.0f},
      {2e-12, above, static_cast<float>(2e-12 / above)},
      {2e-12, -above, static_cast<float>(2e-12 / -above)},
      {5.0, 0.0, 1.0f},
      {5.0, std::numeric_limits<double>::quiet_NaN(), 1.0f},
      {3.0, 2.0, 1.5f}};
  for (const correction_case& c : cases) {
    EXPECT_EQ(correction_factor(c.n, c.p), c.expected) << c.n << " / " << c.p;
  }

  // Through the encoder: the same shape of vector keeps correction 1 while P is tiny, and takes
  // N / P once P is large enough.
  const float offsets[4] = {-3, -1, 1, 3};
  std::vector<float> tiny(dim), larger(dim);
  for (std::uint64_t j = 0; j < dim; ++j) {
    tiny[j] = 1e-9f * (0.5f + offsets[j % 4]);
    larger[j] = 1e-4f * (0.5f + offsets[j % 4]);
  }
  EXPECT_EQ(encode_vector_record(0, tiny.data(), nullptr, nullptr).correction, 1.0f);
  EXPECT_NE(encode_vector_record(0, larger.data(), nullptr, nullptr).correction, 1.0f);
}

// Deviation and mean from exact sums, dividing by dim or multiplying by its reciprocal.
deviation_and_mean from_exact_sums(long double sum, long double sum_of_squares, bool quotient) {
  const double n = static_cast<double>(dim);
  const double s1 = static_cast<double>(sum), s2 = static_cast<double>(sum_of_squares);
  const double mean = quotient ? s1 / n : s1 * (1.0 / n);
  const double mean_square = quotient ? s2 / n : s2 * (1.0 / n);
  const double variance = std::max(mean_square - mean * mean, 0.0);
  const double deviation = std::max(std::sqrt(variance), 1e-12);
  return {static_cast<float>(deviation), static_cast<float>(mean)};
}

TEST(Encoder, MeansAreQuotientsByDim) {
  // Nearly constant vectors (c and a neighbour of c, mantissas short enough that every f64
  // sum is exact) leave a variance of a few ulps of the mean square, so the rounding of the
  // two quotients shows in sigma. Where dim is not a power of two, multiplying by 1/dim
  // rounds differently for some of these vectors; the test checks that it met such a case.
  std::mt19937 random(5);
  std::uniform_real_distribution<float> magnitude(-20.0f, 20.0f);
  std::vector<float> y(dim);
  int reciprocal_differs = 0;
  for (int trial = 0; trial < 200; ++trial) {
    const float raw = std::exp2(magnitude(random)) * (trial % 2 == 0 ? 1.0f : -1.0f);
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(raw) & ~0xfu;
    const float c = std::bit_cast<float>(bits);
    const float neighbour = std::bit_cast<float>(bits + 0x10u);
    long double sum = 0, sum_of_squares = 0;
    for (std::uint64_t j = 0; j < dim; ++j) {
      y[j] = j % 3 == 0 ? neighbour : c;
      sum += y[j];
      sum_of_squares += static_cast<long double>(y[j]) * y[j];
    }
    const deviation_and_mean expected = from_exact_sums(sum, sum_of_squares, true);
    const deviation_and_mean reciprocal = from_exact_sums(sum, sum_of_squares, false);
    reciprocal_differs +=
        expected.deviation != reciprocal.deviation || expected.mean != reciprocal.mean;

    const vector_record record = encode_vector_record(0, y.data(), nullptr, nullptr);
    ASSERT_EQ(record.sigma, expected.deviation) << c;
    ASSERT_EQ(record.mu, expected.mean) << c;
  }
  if (!std::has_single_bit(dim)) {
    EXPECT_GT(reciprocal_differs, 0);
  }
}

}  // namespace
}  // namespace nembra
