// The rotation applied to every vector added and every query.
#pragma once

#include <cstdint>

#include "index/index_record.h"

namespace nembra {

// out[i] = row i of the index's rotation times `vector` (dim values each), by the lane rule.
// `out` must not overlap `vector`. Allocates nothing.
void rotate_vector(const index_record& index, const float* vector, float* out);

// The rotation of `count` vectors at once, vector v at vectors + v*stride (dim values each),
// into out[v*dim ..]: each row of the rotation is read once for all of them, and every value
// is bit for bit what rotate_vector gives. `out` (count*dim values) must not overlap the
// vectors. Allocates nothing.
void rotate_vectors(const index_record& index, const float* vectors, std::uint64_t stride,
                    std::uint64_t count, float* out);

}  // namespace nembra
