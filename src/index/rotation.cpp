#include "index/rotation.h"

#include "base/lane_dot.h"

namespace nembra {

void rotate_vector(const index_record& index, const float* vector, float* out) {
  lane_matrix_vector(index.rotation.data(), dim, dim, vector, out);
}

}  // namespace nembra
