// Routing codes made to order for graph tests: codes with chosen bits (and so chosen Hamming
// distances to the zero code and to one another), random codes, noisy copies, and node levels
// drawn by the library's level distribution.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>

#include "base/random.h"
#include "graph/routing_code.h"

namespace nembra::test {

// The code with exactly the listed bits set (each below routing_bits).
routing_code code_with_bits(std::initializer_list<std::uint64_t> bits);

// The code with bits first .. first + count - 1 set: at distance count from the zero code.
routing_code code_with_run(std::uint64_t first, std::uint64_t count);

// Every bit drawn fair.
routing_code random_code(std::mt19937_64& random);

// A copy of `code` with each bit flipped with probability `flip`.
routing_code noisy_copy(const routing_code& code, double flip, std::mt19937_64& random);

// A node level as an index draws it: min(trunc(-ln(1 - u) / ln 32), 31) with u from
// draw_unit_f64 (1 / ln 32 taken as the constant 0.28853900817779266).
std::uint64_t draw_level(xoshiro256pp& rng);

}  // namespace nembra::test
