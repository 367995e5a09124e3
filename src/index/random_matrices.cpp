#include "index/random_matrices.h"

#include <cmath>
#include <cstring>

#include "base/build.h"
#include "index/normal_layers.h"
#include "index/orthonormal_rows.h"

namespace nembra {

namespace {

// u in [-1, 1) from bits 12..63 of an output, taken as the fraction of a double in [2, 4).
double signed_unit(std::uint64_t output) {
  const std::uint64_t bits = 0x4000000000000000ull | (output >> 12);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value - 3.0;
}

// A value beyond R, on the side of u's sign: exponential proposals under the tail's density.
double tail_value(xoshiro256pp& stream, double u) {
  double t;
  double y;
  do {
    const double u1 = draw_unit_f64(stream);
    const double u2 = draw_unit_f64(stream);
    t = std::log(u1) / normal_tail_start;
    y = std::log(u2);
  } while (t * t > -2.0 * y);
  return u < 0.0 ? t - normal_tail_start : normal_tail_start - t;
}

}  // namespace

xoshiro256pp seed_stream(std::uint64_t seed) {
  splitmix64 seeder{seed};
  xoshiro256pp stream;
  for (std::uint64_t& word : stream.s) word = seeder.next();
  return stream;
}

float normal_draw(xoshiro256pp& stream) {
  for (;;) {
    const std::uint64_t b = stream.next();
    const std::uint64_t i = b & 0xff;
    const double u = signed_unit(b);
    const double x = u * normal_layer_x[i];
    if (std::fabs(x) < normal_layer_x[i + 1]) return static_cast<float>(x);
    if (i == 0) return static_cast<float>(tail_value(stream, u));
    // The wedge between the rectangles of layers i and i + 1: keep x when a uniform point
    // between their heights lies under the density.
    const double uniform = draw_unit_f64(stream);
    const double height =
        normal_layer_f[i + 1] + (normal_layer_f[i] - normal_layer_f[i + 1]) * uniform;
    if (height < std::exp((x * x) * -0.5)) return static_cast<float>(x);
  }
}

void draw_rotation(float* rotation, xoshiro256pp& stream) {
  normal_source source{stream};
  draw_orthonormal_rows(rotation, dim, dim, orthonormal_block_rows(dim), source);
  stream = source.stream;
}

void draw_projection(float* projection, xoshiro256pp& stream) {
  for (std::uint64_t k = 0; k < routing_bits * dim; ++k) projection[k] = normal_draw(stream);
}

}  // namespace nembra
