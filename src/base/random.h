// Random streams: SplitMix64 (seeding), xoshiro256++ (every stream of an index) and
// draw_unit_f64, the one way a double in [0, 1) is formed from a stream.
#pragma once

#include <cstdint>

namespace nembra {

// The SplitMix64 finaliser: a bijection of 64-bit values that spreads every input bit over
// the whole output.
inline std::uint64_t splitmix64_mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

struct splitmix64 {
  std::uint64_t state;

  std::uint64_t next() { return splitmix64_mix(state += 0x9e3779b97f4a7c15ull); }
};

struct xoshiro256pp {
  std::uint64_t s[4];

  std::uint64_t next() {
    const std::uint64_t result = rotate_left(s[0] + s[3], 23) + s[0];
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotate_left(s[3], 45);
    return result;
  }

  friend bool operator==(const xoshiro256pp&, const xoshiro256pp&) = default;

 private:
  static std::uint64_t rotate_left(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
};

// A double in [0, 1) from one output r: the fraction is the low 52 bits of r and the exponent
// field is 1022 minus the leading zeros of r. When r has 12 or more leading zeros the count
// goes on through further outputs (12 plus their leading zeros) until one is non-zero or the
// count reaches 1022.
double draw_unit_f64(xoshiro256pp& rng);

}  // namespace nembra
