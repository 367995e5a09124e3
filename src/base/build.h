// The build constants of this deliverable, which come from the compiler definitions set in
// config/ (no other file reads those macros), and the limits that every subsystem shares.
#pragma once

#include <cstdint>

#if !defined(NEMBRA_DIM) || !defined(NEMBRA_ROUTING_BITS) || !defined(NEMBRA_CPU_LEVEL)
#error "NEMBRA_DIM, NEMBRA_ROUTING_BITS and NEMBRA_CPU_LEVEL come from the deliverable's config"
#endif

namespace nembra {

enum class cpu_level : std::uint8_t { baseline = 1, v3 = 3, v4 = 4 };

inline constexpr std::uint64_t dim = NEMBRA_DIM;
inline constexpr std::uint64_t routing_bits = NEMBRA_ROUTING_BITS;
inline constexpr cpu_level build_cpu_level = static_cast<cpu_level>(NEMBRA_CPU_LEVEL);

// The routing code is signs of a Gaussian projection when the routing width differs from dim,
// and signs of the rotated vector itself otherwise.
inline constexpr bool has_projection = routing_bits != dim;

// Lanes of every lane-rule dot product: 8 f32 lanes at x86-64-v3 and v4, 4 at baseline, where
// each fused multiply-add is formed in f64 and narrowed to f32.
inline constexpr std::uint64_t lanes = build_cpu_level == cpu_level::baseline ? 4 : 8;
inline constexpr bool software_fma = build_cpu_level == cpu_level::baseline;

inline constexpr std::uint64_t code_word_count = dim / 8;         // u32 words of 3-bit codes
inline constexpr std::uint64_t routing_word_count = routing_bits / 64;

// Limits of every index, whatever the build.
// Neighbours of a node on any layer.
inline constexpr std::uint64_t max_degree = 32;
// The highest node level: the level draw never reaches it (levels above 10 cannot occur), but
// it bounds the layer count of every graph, built or loaded (at most max_level + 1 layers).
inline constexpr std::uint64_t max_level = 31;
// Graph positions are u32, so slots stay below 2^32, in an index built or loaded.
inline constexpr std::uint64_t slot_limit = std::uint64_t{1} << 32;
// The smallest insertion beam width (ef_construction), at creation and at load.
inline constexpr std::uint64_t ef_construction_floor = 32;

static_assert(dim % 64 == 0 && routing_bits % 64 == 0, "dimensions are whole u64 words");
static_assert(NEMBRA_CPU_LEVEL == 1 || NEMBRA_CPU_LEVEL == 3 || NEMBRA_CPU_LEVEL == 4,
              "unknown CPU level");

}  // namespace nembra
