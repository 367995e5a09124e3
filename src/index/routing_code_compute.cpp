/*
 * Turns a rotated vector into its routing code by a sign test that sets bit b of word w from value
 * 64w+b. The values tested are the projection's row products in a projection build, or the rotated
 * values themselves otherwise.
 */
#include "index/routing_code_compute.h"

#include "base/lane_dot.h"

namespace nembra {

routing_code routing_code_from_signs(const float* signs_of) {
  routing_code code{};
  for (std::uint64_t w = 0; w < routing_word_count; ++w) {
    std::uint64_t word = 0;
    for (std::uint64_t b = 0; b < 64; ++b) {
      word |= static_cast<std::uint64_t>(signs_of[64 * w + b] > 0.0f) << b;
    }
    code.words[w] = word;
  }
  return code;
}

routing_code compute_routing_code(const float* projection, const float* rotated,
                                  float* projection_out) {
  if constexpr (has_projection) {
    // projection_out must hold routing_bits floats, because the signs are read back from it on the
    // next line.
    lane_matrix_vector(projection, routing_bits, dim, rotated, projection_out);
    return routing_code_from_signs(projection_out);
  } else {
    static_cast<void>(projection);
    static_cast<void>(projection_out);
    return routing_code_from_signs(rotated);
  }
}

}  // namespace nembra
