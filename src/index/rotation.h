// The rotation applied to every vector added and every query.
#pragma once

#include "index/index_record.h"

namespace nembra {

// out[i] = row i of the index's rotation times `vector` (dim values each), by the lane rule.
// `out` must not overlap `vector`. Allocates nothing.
void rotate_vector(const index_record& index, const float* vector, float* out);

}  // namespace nembra
