// Adding one vector: the node-level draw, the insertion of a rotated vector under the next
// slot, and the whole addition of a caller's vector (duplicate test, rotation, insertion).
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/random.h"
#include "index/index_record.h"

namespace nembra {

// The highest node level. The draw below never reaches it (levels above 10 cannot occur), but
// it bounds the layer count of any graph an index builds.
inline constexpr std::uint64_t max_level = 31;

// 1 / ln 32 as the nearest f64: a level of L or more has probability 32^-L.
inline constexpr double level_multiplier = 0.28853900817779266;

// Graph positions are u32, so slots stay below 2^32.
inline constexpr std::uint64_t slot_limit = std::uint64_t{1} << 32;

// A node level from the stream: u = draw_unit_f64, then
// min(trunc(ln(1 - u) * -level_multiplier), max_level), 1 - u an f64 subtraction. Consumes one
// output, or more when the first is below 2^52 (draw_unit_f64).
std::uint64_t draw_node_level(xoshiro256pp& level_rng);

// Adds the rotated vector `rotated` (`dim` values; may be the index's rotated_scratch) under
// `id` as the next slot: its record (standardised when the index is trained), its stored copy,
// its routing code, a level drawn from the graph's level_rng, its graph node and its id_map
// entry; live_count grows by one. The caller guarantees that `id` is not live.
// Fails with out_of_memory (also when the slot would reach slot_limit). A failure changes
// nothing that a search or a save can see: records, store, graph, id_map and live_count are as
// before. Only a level drawn before the failure (once the copy was stored) stays drawn, and
// capacities that grew stay grown, so the next addition takes the same slot.
error insert_rotated_vector(index_record& index, std::uint64_t id, const float* rotated);

// Adds the caller's `vector` (`dim` values, read during the call only) under `id`.
// error::duplicate_id when `id` is live: then nothing changes, not even level_rng. Otherwise
// the vector is rotated into the index's rotated_scratch and inserted as above; fails with
// out_of_memory as insert_rotated_vector does. NaN and infinite values are accepted.
error index_add(index_record& index, std::uint64_t id, const float* vector);

}  // namespace nembra
