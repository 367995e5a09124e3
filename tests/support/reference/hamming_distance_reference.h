// The Hamming distance of two routing codes counted plainly, bit by bit: the form that the
// library's hamming_distance (graph/layer_search.h) is tested equal to.
#pragma once

#include <cstdint>

#include "graph/routing_code.h"

namespace nembra {

// Number of differing bits over the whole code.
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
