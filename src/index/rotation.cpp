/*
 * Both functions pass the index's dim x dim rotation matrix to the lane_dot matrix routines, which
 * write each output value as one matrix row's dot with the input vector.
 */
#include "index/rotation.h"

#include "base/lane_dot.h"

namespace nembra {

void rotate_vector(const index_record& index, const float* vector, float* out) {
  lane_matrix_vector(index.rotation.data(), dim, dim, vector, out);
}

void rotate_vectors(const index_record& index, const float* vectors, std::uint64_t stride,
                    std::uint64_t count, float* out, std::uint64_t out_stride) {
  lane_matrix_vectors(index.rotation.data(), dim, dim, vectors, stride, count, out, out_stride);
}

}  // namespace nembra
