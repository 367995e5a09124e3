#include "reference/int8_value_reference.h"

#include <cmath>

namespace nembra {
namespace {

// The integer nearest to x, halves away from zero, for |x| below 2^31. Written out because the
// C libraries do not agree on roundf: one adds 0.5 and takes the floor, which rounds
// 0.49999997 (0.5 minus half an ulp) up to 1. The fraction x - whole is exact.
std::int32_t round_half_away(float x) {
  std::int32_t whole = static_cast<std::int32_t>(x);  // toward zero
  const float fraction = x - static_cast<float>(whole);
  if (fraction >= 0.5f) ++whole;
  if (fraction <= -0.5f) --whole;
  return whole;
}

}  // namespace

std::int8_t int8_value(float value, float scale) {
  const float quotient = value / scale;
  if (std::isnan(quotient)) return 0;
  // |value| <= largest, so |quotient| exceeds 127 by a rounding error at most; the clamps only
  // keep the conversions defined.
  const float bounded = std::fmin(std::fmax(quotient, -128.0f), 128.0f);
  const std::int32_t nearest = round_half_away(bounded);
  return static_cast<std::int8_t>(nearest < -127 ? -127 : nearest > 127 ? 127 : nearest);
}

}  // namespace nembra
