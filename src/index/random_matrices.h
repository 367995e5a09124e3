// The random matrices of a new index, drawn from the caller's seed: the orthonormal rotation
// (dim x dim) and, in builds whose routing width differs from dim, the Gaussian projection
// (routing_bits x dim). Each comes from its own xoshiro256++ stream, made by seed_stream, so
// the projection does not depend on how many outputs the rotation used.
#pragma once

#include <cstdint>

#include "base/random.h"

namespace nembra {

inline constexpr std::uint64_t projection_seed_xor = 0xd1ce5eed1234abcdull;
// R: where the tail of the normal sampler starts, and v: the area of each of its 256 layers.
inline constexpr double normal_tail_start = 3.654152885361009;
inline constexpr double normal_layer_area = 0.00492867323399;

// The stream of a seed: state word i is output i + 1 of SplitMix64 started at the seed.
xoshiro256pp seed_stream(std::uint64_t seed);

// One standard normal value by the 256-layer Marsaglia-Tsang method. Takes one output of the
// stream when the value falls inside its layer's rectangle (nearly always); the wedges and the
// tail take more.
float normal_draw(xoshiro256pp& stream);

// normal_draw as a row_value_source (orthonormal_rows.h).
struct normal_source {
  xoshiro256pp stream;

  float next() { return normal_draw(stream); }
};

// Fills `rotation` (dim x dim f32, row-major) with the rotation drawn from the stream and leaves
// the stream past every output it used. Allocates nothing and cannot fail.
void draw_rotation(float* rotation, xoshiro256pp& stream);

// Fills `projection` (routing_bits x dim f32, row-major) with successive normal_draw values,
// neither orthogonalised nor normalised. Only projection builds call it.
void draw_projection(float* projection, xoshiro256pp& stream);

}  // namespace nembra
