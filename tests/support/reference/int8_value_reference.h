// The int8 store's rule for one value, written out: the form that the library's int8_values
// (index/vector_store.h) is tested equal to.
#pragma once

#include <cstdint>

namespace nembra {

// The int8 form of one value with `scale`: value / scale in f32, rounded to the nearest
// integer with halves away from zero, clamped to -127..127; NaN gives 0.
std::int8_t int8_value(float value, float scale);

}  // namespace nembra
