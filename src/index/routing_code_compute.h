// The routing code of a rotated vector: sign bits of its Gaussian projection in a build that
// has one, sign bits of the rotated vector itself otherwise.
#pragma once

#include "graph/routing_code.h"

namespace nembra {

// Bit k of the code is 1 when value k is strictly greater than 0 (0, -0 and NaN give 0), for
// the routing_bits values of `signs_of`.
routing_code routing_code_from_signs(const float* signs_of);

// The routing code of `rotated` (`dim` values). With a projection (has_projection),
// `projection` is its routing_bits x dim matrix and `projection_out` receives the routing_bits
// row products, each by the lane rule of lane_dot; the bits are their signs. Without one,
// both pointers are ignored (null is fine) and the bits are the signs of `rotated`.
routing_code compute_routing_code(const float* projection, const float* rotated,
                                  float* projection_out);

}  // namespace nembra
