// Routing codes: routing_bits sign bits as little-endian u64 words, bit k in word k/64 at bit
// k%64. The graph's only distance between two codes is their Hamming distance.
#pragma once

#include <cstdint>

#include "base/build.h"

namespace nembra {

struct routing_code {
  std::uint64_t words[routing_word_count];
};

}  // namespace nembra
