// The lane rule (base/lane_dot.h) written out element by element: the plain forms that every
// faster form of the library is tested equal to, bit for bit. n is any length.
#pragma once

#include <cstdint>

namespace nembra {

float lane_dot_reference(const float* a, const float* b, std::uint64_t n);
float lane_dot_i8_reference(const std::int8_t* v, const float* q, std::uint64_t n);
// lane_subtract_scaled_then_dot one row at a time.
void lane_subtract_scaled_then_dot_reference(float* matrix, std::uint64_t rows, std::uint64_t n,
                                             const float* subtract, const float* scales,
                                             const float* next, float* out);

}  // namespace nembra
