/*
 * Builds routing codes for graph tests by setting chosen bits, drawing every word at random or
 * flipping bits of a copy, and draws node levels with the index's level formula. Bit b always
 * lives in word b / 64 at position b % 64.
 */
#include "code_fixtures.h"

#include <cmath>

namespace nembra::test {

namespace {

void set_bit(routing_code& code, std::uint64_t bit) {
  // Example: bit 70 sets bit 6 of words[1].
  code.words[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

}  // namespace

routing_code code_with_bits(std::initializer_list<std::uint64_t> bits) {
  routing_code code{};
  for (std::uint64_t bit : bits) set_bit(code, bit);
  return code;
}

routing_code code_with_run(std::uint64_t first, std::uint64_t count) {
  routing_code code{};
  for (std::uint64_t bit = first; bit < first + count; ++bit) set_bit(code, bit);
  return code;
}

// Each 64-bit draw fills one whole word, so every bit is fair.
routing_code random_code(std::mt19937_64& random) {
  routing_code code;
  for (std::uint64_t& word : code.words) word = random();
  return code;
}

routing_code noisy_copy(const routing_code& code, double flip, std::mt19937_64& random) {
  std::bernoulli_distribution flips(flip);
  routing_code copy = code;
  // One Bernoulli draw per bit, so a copy always uses routing_bits draws from `random`, whatever
  // `flip` is.
  for (std::uint64_t bit = 0; bit < routing_bits; ++bit) {
    if (flips(random)) copy.words[bit / 64] ^= std::uint64_t{1} << (bit % 64);
  }
  return copy;
}

std::uint64_t draw_level(xoshiro256pp& rng) {
  // Example: u = 0.99 gives -ln 0.01 ≈ 4.605, times 0.2885 ≈ 1.33, truncated to level 1; u = 0
  // gives level 0.
  const double level = std::trunc(-std::log(1.0 - draw_unit_f64(rng)) * 0.28853900817779266);
  return level < 31.0 ? static_cast<std::uint64_t>(level) : 31;
}

}  // namespace nembra::test
