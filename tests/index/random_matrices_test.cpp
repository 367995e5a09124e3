// The random matrices: seeding, the layer tables and the steps of the normal sampler, and the
// rotation as a whole (fast form equal to the plain one, rows orthonormal).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "base/build.h"
#include "index/normal_layers.h"
#include "index/orthonormal_rows.h"
#include "index/random_matrices.h"
#include "reference/orthonormal_rows_reference.h"

namespace nembra {
namespace {

// |a - b| within `ulps` units in the last place of b.
void expect_close_ulps(double a, double b, double ulps) {
  EXPECT_LE(std::fabs(a - b), ulps * (std::nextafter(b, INFINITY) - b)) << a << " vs " << b;
}

double density(double x) { return std::exp((x * x) * -0.5); }

TEST(SeedStream, StateWordsAreSplitMix64OutputsOneToFour) {
  // From seed 0: the first four SplitMix64 outputs.
  const xoshiro256pp zero = seed_stream(0);
  EXPECT_EQ(zero.s[0], 0xe220a8397b1dcdafull);
  EXPECT_EQ(zero.s[1], 0x6e789e6aa1b965f4ull);
  EXPECT_EQ(zero.s[2], 0x06c45d188009454full);
  EXPECT_EQ(zero.s[3], 0xf88bb8a8724c81ecull);
  // Output k of a seed is the mix of seed + k * golden: seeding from the golden ratio shifts the
  // sequence by one.
  const xoshiro256pp shifted = seed_stream(0x9e3779b97f4a7c15ull);
  EXPECT_EQ(shifted.s[0], zero.s[1]);
  EXPECT_EQ(shifted.s[2], zero.s[3]);
}

TEST(NormalLayers, TablesFollowTheirRecurrence) {
  expect_close_ulps(normal_layer_x[0], normal_layer_area / density(normal_tail_start), 2);
  EXPECT_NEAR(normal_layer_x[0], 3.91075795953709, 1e-13);
  EXPECT_EQ(normal_layer_x[1], normal_tail_start);
  for (int i = 2; i < 256; ++i) {
    SCOPED_TRACE(i);
    const double previous = normal_layer_x[i - 1];
    expect_close_ulps(normal_layer_x[i],
                      std::sqrt(-2.0 * std::log(normal_layer_area / previous + density(previous))),
                      4);
    EXPECT_LT(normal_layer_x[i], previous);
  }
  EXPECT_EQ(normal_layer_x[256], 0.0);
  for (int i = 0; i < 256; ++i) expect_close_ulps(normal_layer_f[i], density(normal_layer_x[i]), 2);
  EXPECT_EQ(normal_layer_f[256], 1.0);
  // Each layer i >= 1 has the area v: X[i] * (F[i+1] - F[i]).
  for (int i = 1; i < 255; ++i) {
    EXPECT_NEAR(normal_layer_x[i] * (normal_layer_f[i + 1] - normal_layer_f[i]),
                normal_layer_area, 1e-12);
  }
}

// What a draw does with its first output b, by the sampler's first steps.
struct first_output {
  std::uint64_t layer;
  double u;
  double x;
  bool inside;  // inside the layer's rectangle: the draw ends with x
};

first_output look_at(std::uint64_t b) {
  first_output o;
  o.layer = b & 0xff;
  const std::uint64_t bits = 0x4000000000000000ull | (b >> 12);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  o.u = d - 3.0;
  o.x = o.u * normal_layer_x[o.layer];
  o.inside = std::fabs(o.x) < normal_layer_x[o.layer + 1];
  return o;
}

// Outputs a draw took from the stream.
std::uint64_t outputs_between(xoshiro256pp before, const xoshiro256pp& after) {
  for (std::uint64_t n = 0; n < 64; ++n) {
    if (before == after) return n;
    before.next();
  }
  return UINT64_MAX;
}

// What the first try of a wedge or tail draw decides, by the steps, from the outputs after the
// first one (`rest`, advanced past what the try takes): whether it keeps a value, and which.
struct first_try {
  bool kept;
  double value;
};

first_try wedge_try(const first_output& first, xoshiro256pp& rest) {
  const std::uint64_t i = first.layer;
  const double uniform = draw_unit_f64(rest);
  const double spread = normal_layer_f[i] - normal_layer_f[i + 1];
  const double scaled = spread * uniform;
  const double height = normal_layer_f[i + 1] + scaled;
  const double square = first.x * first.x;
  return {height < std::exp(square * -0.5), first.x};
}

first_try tail_try(const first_output& first, xoshiro256pp& rest) {
  const double u1 = draw_unit_f64(rest);
  const double u2 = draw_unit_f64(rest);
  const double t = std::log(u1) / normal_tail_start;
  const double y = std::log(u2);
  const double beyond = first.u < 0 ? t - normal_tail_start : normal_tail_start - t;
  return {!(t * t > -2.0 * y), beyond};
}

TEST(NormalDraw, EachBranchTakesTheOutputsAndGivesTheValueItsStepsSay) {
  xoshiro256pp stream = seed_stream(2024);
  std::uint64_t inside = 0, wedges = 0, tails = 0, retried = 0;
  for (int draw = 0; draw < 400000; ++draw) {
    xoshiro256pp rest = stream;
    const first_output first = look_at(rest.next());
    const xoshiro256pp before = stream;
    const float value = normal_draw(stream);
    const std::uint64_t taken = outputs_between(before, stream);
    if (first.inside) {
      ++inside;
      ASSERT_EQ(taken, 1u);
      ASSERT_EQ(value, static_cast<float>(first.x));
      continue;
    }
    first.layer == 0 ? ++tails : ++wedges;
    const first_try tried = first.layer == 0 ? tail_try(first, rest) : wedge_try(first, rest);
    if (tried.kept) {
      ASSERT_EQ(stream, rest) << "draw " << draw;
      ASSERT_EQ(value, static_cast<float>(tried.value)) << "draw " << draw;
    } else {
      // A wedge starts over with a new output; the tail proposes again.
      ++retried;
      ASSERT_GT(taken, outputs_between(before, rest)) << "draw " << draw;
    }
    if (first.layer == 0) {
      ASSERT_GE(std::fabs(value), static_cast<float>(normal_tail_start));
      ASSERT_EQ(value < 0, first.u < 0);
    }
  }
  EXPECT_GT(inside, 390000u);  // about 98.8% of the draws
  EXPECT_GT(wedges, 1000u);
  EXPECT_GT(tails, 20u);  // about 1 in 3900
  EXPECT_GT(retried, 10u);
}

TEST(NormalDraw, ValuesFollowTheStandardNormal) {
  xoshiro256pp stream = seed_stream(99);
  const int n = 2000000;
  double sum = 0.0, sum_squares = 0.0;
  int within_one = 0, beyond_tail = 0;
  for (int i = 0; i < n; ++i) {
    const double v = normal_draw(stream);
    sum += v;
    sum_squares += v * v;
    within_one += std::fabs(v) < 1.0;
    beyond_tail += std::fabs(v) > normal_tail_start;
  }
  const double mean = sum / n;
  EXPECT_NEAR(mean, 0.0, 0.004);
  EXPECT_NEAR(sum_squares / n - mean * mean, 1.0, 0.005);
  EXPECT_NEAR(static_cast<double>(within_one) / n, 0.682689, 0.002);
  // P(|z| > R) = 2.58e-4: about 516 of two million.
  EXPECT_GT(beyond_tail, 400);
  EXPECT_LT(beyond_tail, 640);
}

TEST(DrawProjection, ElementsAreSuccessiveDrawsInRowMajorOrder) {
  if constexpr (!has_projection) GTEST_SKIP() << "this build has no projection";
  std::vector<float> projection(routing_bits * dim);
  xoshiro256pp stream = seed_stream(5);
  draw_projection(projection.data(), stream);
  xoshiro256pp replay = seed_stream(5);
  for (std::uint64_t k = 0; k < projection.size(); ++k) {
    ASSERT_EQ(projection[k], normal_draw(replay)) << k;
  }
  EXPECT_EQ(stream, replay);
}

// The rotation of seed 1 and the stream after it, once per test program: drawing it is the
// slow part (seconds at the largest dim).
struct drawn_rotation {
  std::vector<float> rotation;
  xoshiro256pp stream_after;
};

const drawn_rotation& rotation_of_seed_1() {
  static const drawn_rotation drawn = [] {
    drawn_rotation d{std::vector<float>(dim * dim), seed_stream(1)};
    draw_rotation(d.rotation.data(), d.stream_after);
    return d;
  }();
  return drawn;
}

TEST(DrawRotation, FastFormEqualsPlainForm) {
  const drawn_rotation& fast = rotation_of_seed_1();
  // The plain form is slow at the larger dims; its first rows depend on nothing after them, so
  // a prefix of rows still compares the blocked form across several blocks.
  const std::uint64_t rows = dim <= 1024 ? dim : 3 * orthonormal_block_rows(dim) + 5;
  std::vector<float> plain(rows * dim);
  xoshiro256pp plain_stream = seed_stream(1);
  if (rows == dim) {
    draw_rotation_reference(plain.data(), plain_stream);
    // Both leave the stream just past the last value they used.
    EXPECT_EQ(fast.stream_after, plain_stream);
  } else {
    normal_source source{plain_stream};
    draw_orthonormal_rows_reference(plain.data(), rows, dim, source);
  }
  EXPECT_EQ(std::memcmp(plain.data(), fast.rotation.data(), plain.size() * sizeof(float)), 0);
}

// Single-pass modified Gram-Schmidt in f32 loses orthogonality as the rows it has finished
// grow ill-conditioned: row r is orthogonal to the earlier ones to about eps * kappa, kappa of
// the first r + 1 rows of a square Gaussian matrix being near
// (sqrt(n) + sqrt(r + 1)) / (sqrt(n) - sqrt(r + 1)). Early rows are orthogonal to f32 rounding.
double orthogonality_bound(std::uint64_t r) {
  const double n = static_cast<double>(dim);
  const double k = std::sqrt(static_cast<double>(r + 1));
  const double kappa = (std::sqrt(n) + k) / (std::sqrt(n) - k + 1.0 / std::sqrt(n));
  return 64.0 * 0x1p-24 * kappa;
}

TEST(DrawRotation, RowsAreUnitAndOrthogonalWithinF32Rounding) {
  const std::vector<float>& q = rotation_of_seed_1().rotation;
  auto dot = [&](std::uint64_t a, std::uint64_t b) {
    double sum = 0.0;
    for (std::uint64_t j = 0; j < dim; ++j) {
      sum += static_cast<double>(q[a * dim + j]) * q[b * dim + j];
    }
    return sum;
  };
  // Every row's norm; the pairs of a sample of rows, and of every one of the last rows, where
  // orthogonality is weakest.
  for (std::uint64_t r = 0; r < dim; ++r) {
    ASSERT_NEAR(std::sqrt(dot(r, r)), 1.0, 4.0 * 0x1p-24 * std::sqrt(static_cast<double>(dim)));
    if (r % 16 != 5 && r + 16 < dim) continue;
    for (std::uint64_t c = 0; c < r; ++c) {
      ASSERT_LE(std::fabs(dot(r, c)), orthogonality_bound(r)) << r << ", " << c;
    }
  }
}

}  // namespace
}  // namespace nembra
