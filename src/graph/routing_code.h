// Routing codes: routing_bits sign bits as little-endian u64 words, bit k in word k/64 at bit
// k%64. The graph's only distance between two codes is their Hamming distance.
#pragma once

#include <cstdint>

#include "base/build.h"

namespace nembra {

struct routing_code {
  std::uint64_t words[routing_word_count];
};

// Number of differing bits over the whole code, written plainly; every faster form equals it.
inline std::uint32_t hamming_distance_reference(const routing_code& a, const routing_code& b) {
  std::uint32_t distance = 0;
  for (std::uint64_t w = 0; w < routing_word_count; ++w) {
    std::uint64_t x = a.words[w] ^ b.words[w];
    while (x != 0) {
      x &= x - 1;
      ++distance;
    }
  }
  return distance;
}

}  // namespace nembra
