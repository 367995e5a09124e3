#include "base/random.h"

#include <cstring>

namespace nembra {

namespace {

int leading_zeros(std::uint64_t x) { return x == 0 ? 64 : __builtin_clzll(x); }

}  // namespace

double draw_unit_f64(xoshiro256pp& rng) {
  const std::uint64_t r = rng.next();
  std::uint64_t zeros = static_cast<std::uint64_t>(leading_zeros(r));
  if (zeros >= 12) {
    zeros = 12;
    for (;;) {
      const std::uint64_t x = rng.next();
      zeros += static_cast<std::uint64_t>(leading_zeros(x));
      if (x != 0 || zeros >= 1022) break;
    }
    // A count past 1022 would leave no exponent; the value is then a subnormal.
    if (zeros > 1022) zeros = 1022;
  }
  const std::uint64_t bits = ((1022 - zeros) << 52) | (r & ((std::uint64_t{1} << 52) - 1));
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

}  // namespace nembra
