// The special f32 values that tests put into vectors, scores and scales.
#pragma once

#include <limits>

namespace nembra::test {

inline constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
inline constexpr float infinity = std::numeric_limits<float>::infinity();

}  // namespace nembra::test
