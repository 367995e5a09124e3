// SplitMix64, xoshiro256++ and draw_unit_f64 against published values and hand-worked draws.
#include <gtest/gtest.h>

#include <cstring>

#include "base/random.h"

namespace nembra {
namespace {

std::uint64_t bits_of(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

TEST(Random, SplitMix64FromZero) {
  splitmix64 generator{0};
  EXPECT_EQ(generator.next(), 0xe220a8397b1dcdafull);
  EXPECT_EQ(generator.next(), 0x6e789e6aa1b965f4ull);
  EXPECT_EQ(generator.next(), 0x06c45d188009454full);
}

TEST(Random, Xoshiro256PlusPlusOutputs) {
  xoshiro256pp generator{{1, 2, 3, 4}};
  EXPECT_EQ(generator.next(), 41943041u);
  EXPECT_EQ(generator.next(), 58720359u);
  EXPECT_EQ(generator.next(), 3588806011781223u);
}

TEST(Random, UnitDrawFromOneOutputUsesItsLeadingZerosAndLow52Bits) {
  xoshiro256pp generator{{0x6e789e6aa1b965f4ull, 0x06c45d188009454full, 0xf88bb8a8724c81ecull,
                          0x1b39896a51a8749bull}};
  xoshiro256pp advanced = generator;
  const std::uint64_t r = advanced.next();  // 0x58f24f57e97e3f07: one leading zero
  ASSERT_EQ(r, 0x58f24f57e97e3f07ull);
  const double u = draw_unit_f64(generator);
  EXPECT_EQ(bits_of(u), (std::uint64_t{1021} << 52) | (r & ((std::uint64_t{1} << 52) - 1)));
  EXPECT_GE(u, 0.25);
  EXPECT_LT(u, 0.5);
  EXPECT_EQ(generator, advanced);  // exactly one output consumed
}

TEST(Random, UnitDrawBelowTwoToThe52TakesFurtherOutputs) {
  // Outputs of this state: 0, 0x800011 (40 leading zeros), ...
  xoshiro256pp generator{{0, 1, 2, 0}};
  const double u = draw_unit_f64(generator);
  // zeros = 12 + 40 = 52, exponent field 970, fraction bits of r = 0: 2^-53.
  EXPECT_EQ(u, 0x1p-53);
  xoshiro256pp expected{{0, 1, 2, 0}};
  expected.next();
  expected.next();
  EXPECT_EQ(generator, expected);
}

TEST(Random, UnitDrawOfAStreamOfZerosStopsAtTheSmallestExponent) {
  // The all-zero state yields 0 for ever: the count of leading zeros goes 12, 76, ..., 1036,
  // passing 1022 on the sixteenth further output, where the draw stops with the count taken as
  // 1022: exponent field 0 and fraction 0, so +0.
  xoshiro256pp zeros{{0, 0, 0, 0}};
  EXPECT_EQ(bits_of(draw_unit_f64(zeros)), 0u);
}

TEST(Random, UnitDrawStaysInTheUnitInterval) {
  xoshiro256pp generator{{5, 6, 7, 8}};
  for (int i = 0; i < 100000; ++i) {
    const double u = draw_unit_f64(generator);
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

}  // namespace
}  // namespace nembra
