// The 3-bit encoded form of a stored vector and the Lloyd-Max codebook shared by the encoder
// and the query side.
#pragma once

#include <cstdint>

#include "base/build.h"

namespace nembra {

struct vector_record {
  std::uint64_t id;
  // Word w holds the codes of dimensions 8w..8w+7, dimension 8w+j at bits 3j..3j+2; bits
  // 24..31 carry nothing.
  std::uint32_t code_words[code_word_count];
  float sigma;  // the deviation the coordinates were divided by, at least f32(1e-12)
  float mu;     // the mean removed from the coordinates
  float correction;  // factor applied to every estimated inner product
};

// The eight-level Lloyd-Max quantiser of a unit Gaussian. A value's code is the number of
// thresholds not greater than it (a value on a threshold takes the upper code; NaN gives 7).
inline constexpr float codebook_thresholds[7] = {-1.748f, -1.05f, -0.5006f, 0.0f,
                                                 0.5006f, 1.05f,  1.748f};
inline constexpr float codebook_levels[8] = {-2.152f, -1.3439f, -0.756f, -0.2451f,
                                             0.2451f, 0.756f,   1.3439f, 2.152f};

// The code of z: the number of thresholds that are not greater than z. The thresholds ascend,
// so these are the ones below the first that is greater than z; counting all seven without a
// branch spares the mispredictions of a scan that stops there. Every comparison with NaN is
// false, so NaN counts all seven.
inline std::uint32_t codebook_code(float z) {
  std::uint32_t code = 0;
  for (const float threshold : codebook_thresholds) code += !(threshold > z);
  return code;
}

}  // namespace nembra
