#include "index/encoder.h"

namespace nembra {
namespace {

// The value the codes are formed from: the rotated coordinate, or with statistics
// (y - m) / s, an f32 subtraction then an f32 division. Formed again wherever it is needed
// rather than kept, so that the encoder needs no working buffer; the arithmetic is the same
// each time.
struct working_values {
  const float* rotated;
  const float* dim_mean;  // null without statistics
  const float* dim_std;

  float operator[](std::uint64_t j) const {
    if (dim_mean == nullptr) return rotated[j];
    const float centred = rotated[j] - dim_mean[j];
    return centred / dim_std[j];
  }
};

// Takes a reconstructed working value back to the space of the rotated vector: times the
// dimension's deviation, rounded, plus its mean, rounded.
float to_rotated_space(float value, const working_values& e, std::uint64_t j) {
  if (e.dim_mean == nullptr) return value;
  const float scaled = value * e.dim_std[j];
  return scaled + e.dim_mean[j];
}

void set_code(vector_record& record, std::uint64_t j, std::uint32_t code) {
  record.code_words[j / 8] |= code << (3 * (j % 8));
}

}  // namespace

vector_record encode_vector_record(std::uint64_t id, const float* rotated, const float* dim_mean,
                                   const float* dim_std) {
  const working_values e{rotated, dim_mean, dim_std};
  vector_record record{};  // code bits start clear, bits 24..31 of every word stay clear
  record.id = id;

  moment_sums moments;
  for (std::uint64_t j = 0; j < dim; ++j) moments.add(e[j]);
  const deviation_and_mean own = moments.finish(dim);
  record.sigma = own.deviation;
  record.mu = own.mean;

  // Codes, reconstruction and the correction sums over the raw rotated coordinates, in one
  // pass in ascending j.
  double sum_of_squares = 0.0;
  double sum_of_products = 0.0;
  for (std::uint64_t j = 0; j < dim; ++j) {
    const std::uint32_t code = standardised_code(e[j], record.mu, record.sigma);
    set_code(record, j, code);
    const float x = to_rotated_space(reconstructed_value(code, record.sigma, record.mu), e, j);
    const double y = rotated[j];
    sum_of_squares += y * y;
    sum_of_products += y * static_cast<double>(x);
  }
  record.correction = correction_factor(sum_of_squares, sum_of_products);
  return record;
}

}  // namespace nembra
