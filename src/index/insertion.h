// Adding one vector: the node-level draw, the steps every addition shares with the batch
// commit (the record, opening the next slot, completing the addition or withdrawing the
// slot), the insertion of a rotated vector under the next slot, and the whole addition of a
// caller's vector (duplicate test, rotation, insertion).
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/random.h"
#include "index/index_record.h"
#include "index/vector_store.h"

namespace nembra {

// 1 / ln 32 as the nearest f64: a level of L or more has probability 32^-L.
inline constexpr double level_multiplier = 0.28853900817779266;

// A node level from the stream: u = draw_unit_f64, then
// min(trunc(ln(1 - u) * -level_multiplier), max_level), 1 - u an f64 subtraction. Consumes one
// output, or more when the first is below 2^52 (draw_unit_f64).
std::uint64_t draw_node_level(xoshiro256pp& level_rng);

// The record of a rotated vector (`dim` values) under `id`, encoded with the index's
// standardisation statistics when it is trained, as every addition encodes it.
vector_record encode_for_index(const index_record& index, std::uint64_t id, const float* rotated);

// A slot whose record and stored copy an addition has appended, until the addition is
// completed or its slot withdrawn.
struct open_slot {
  std::uint64_t slot;
  store_lengths stored;  // the store's lengths before the copy was appended
};

// The first step of every addition: appends `record` to the records and the copy of `rotated`
// that the storage kind keeps, under the next slot (written to `opened`). Fails with
// out_of_memory, also when the slot would reach slot_limit; then nothing has changed.
error open_next_slot(index_record& index, const vector_record& record, const float* rotated,
                     open_slot& opened);

// Takes the record and stored copy of an open slot back (capacities stay), so that the next
// addition gets the same slot.
void withdraw_slot(index_record& index, const open_slot& opened);

// The last steps of every addition, once its slot is open: room for one more id in the
// id_map, then link() (which links the slot into the graph and returns an error or
// error::none, leaving the graph as it was when it fails), then the id_map entry and one more
// live vector. A failure of either growth withdraws the slot and is returned.
template <class Link>
error complete_addition(index_record& index, std::uint64_t id, const open_slot& opened,
                        Link&& link) {
  // Room in the map first: once the graph holds the node, nothing may fail any more.
  error e = index.id_map.make_room_for_one();
  if (e == error::none) e = link();
  if (e != error::none) {
    withdraw_slot(index, opened);
    return e;
  }
  index.id_map.put_with_room(id, opened.slot);
  index.live_count += 1;
  return error::none;
}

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
