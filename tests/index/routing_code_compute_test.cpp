// Routing codes: strict sign bits, in their words and positions, of the rotated vector or of
// its projection.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "base/lane_dot.h"
#include "float_values.h"
#include "index/routing_code_compute.h"
#include "reference/lane_dot_reference.h"

namespace nembra {
namespace {

using test::nan_value;
using test::infinity;

// Bit k lives in word k / 64 at position k % 64, counted from the least significant end; for
// example, k = 65 is bit 1 of word 1.
bool bit_of(const routing_code& code, std::uint64_t k) {
  return (code.words[k / 64] >> (k % 64)) & 1;
}

TEST(RoutingCode, OnlyValuesStrictlyAboveZeroSetTheirBit) {
  struct sign_case {
    std::uint64_t position;
    float value;
    bool bit;
  };
  const float denormal = std::numeric_limits<float>::denorm_min();
  const sign_case cases[] = {
      {0, 1.0f, true},          {1, 0.0f, false},      {2, -0.0f, false},
      {3, nan_value, false},    {4, -nan_value, false}, {5, denormal, true},
      {6, -denormal, false},    {63, infinity, true},   {64, -infinity, false},
      {65, 3e38f, true},        {127, 2.0f, true},      {routing_bits - 1, 0.5f, true},
      {routing_bits - 2, -0.0f, false}};
  // Every position not in the table holds -1.0f, which clears its bit. The only set bits therefore
  // come from the six positive entries: 1.0f, the smallest denormal, infinity, 3e38f, 2.0f and
  // 0.5f. Positions 63 and 64 sit on either side of the first word boundary.
  std::vector<float> values(routing_bits, -1.0f);
  for (const sign_case& c : cases) values[c.position] = c.value;
  const routing_code code = routing_code_from_signs(values.data());
  for (const sign_case& c : cases) EXPECT_EQ(bit_of(code, c.position), c.bit) << c.value;
  std::uint64_t ones = 0;
  for (std::uint64_t w = 0; w < routing_word_count; ++w) ones += std::popcount(code.words[w]);
  EXPECT_EQ(ones, 6u);  // every other value is -1
}

TEST(RoutingCode, SignsOfTheProjectionOrOfTheRotatedVector) {
  std::mt19937 random(9);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> rotated(dim);
  for (float& v : rotated) v = normal(random);
  rotated[1] = 0.0f;
  rotated[2] = -0.0f;

  // With a projection, bit k is the sign of row k of the projection times the rotated vector.
  // Without one, bit k is the sign of coordinate k itself.
  if constexpr (has_projection) {
    std::vector<float> projection(routing_bits * dim);
    for (float& v : projection) v = normal(random);
    // Row 0 is all zero (product +0, bit 0); row 1 picks only the -0 coordinate.
    std::fill(projection.begin(), projection.begin() + 2 * dim, 0.0f);
    projection[dim + 2] = 1.0f;
    // Prefilled with 123.0f so that any product left unwritten would not match the reference.
    std::vector<float> products(routing_bits, 123.0f);
    const routing_code code =
        compute_routing_code(projection.data(), rotated.data(), products.data());
    for (std::uint64_t k = 0; k < routing_bits; ++k) {
      const float expected = lane_dot_reference(projection.data() + k * dim, rotated.data(), dim);
      // Bit patterns are compared so that +0 and -0 must come out exactly as the reference gives
      // them; a float == would treat the two as equal.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(products[k]), std::bit_cast<std::uint32_t>(expected));
      ASSERT_EQ(bit_of(code, k), expected > 0.0f) << k;
    }
    EXPECT_FALSE(bit_of(code, 0));
    EXPECT_FALSE(bit_of(code, 1));

    // A NaN coordinate makes every product NaN: no bit is set.
    rotated[5] = nan_value;
    const routing_code spoiled =
        compute_routing_code(projection.data(), rotated.data(), products.data());
    for (std::uint64_t w = 0; w < routing_word_count; ++w) EXPECT_EQ(spoiled.words[w], 0u);
  } else {
    rotated[3] = nan_value;
    // Both matrix pointers are null in this build, and only the first dim bits are checked.
    const routing_code code = compute_routing_code(nullptr, rotated.data(), nullptr);
    for (std::uint64_t k = 0; k < dim; ++k) ASSERT_EQ(bit_of(code, k), rotated[k] > 0.0f) << k;
    EXPECT_FALSE(bit_of(code, 1));
    EXPECT_FALSE(bit_of(code, 2));
    EXPECT_FALSE(bit_of(code, 3));
  }
}

}  // namespace
}  // namespace nembra
