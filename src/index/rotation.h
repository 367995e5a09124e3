// The rotation applied to every vector added and every query.
#pragma once

#include <cstdint>

#include "base/build.h"
#include "index/index_record.h"

namespace nembra {

// Vectors worth rotating together (rotate_vectors) where many are rotated at once: the
// rotation matrix (dim x dim values) is then read once per block instead of once per vector.
// Measured on one thread: about 1.3 to 2 times faster rotations from dim 512 on with blocks of
// 8, 4 to 5 times at dim 3072 (whose matrix outgrows the caches) with blocks of 16; below dim
// 512 the matrix stays in the nearest caches and one vector at a time is as fast.
inline constexpr std::uint64_t rotation_block = dim >= 3072 ? 16 : dim >= 512 ? 8 : 1;

// out[i] = row i of the index's rotation times `vector` (dim values each), by the lane rule.
// `out` must not overlap `vector`. Allocates nothing.
void rotate_vector(const index_record& index, const float* vector, float* out);

// The rotation of `count` vectors at once, vector v at vectors + v*stride (dim values each),
// into out + v*out_stride (dim values each, out_stride at least dim): each row of the rotation
// is read once for all of them, and every value is bit for bit what rotate_vector gives. The
// outputs must not overlap the vectors. Allocates nothing.
void rotate_vectors(const index_record& index, const float* vectors, std::uint64_t stride,
                    std::uint64_t count, float* out, std::uint64_t out_stride);

}  // namespace nembra
