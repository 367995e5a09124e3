// Creation, teardown and memory count of an index record.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "index/index_record.h"

namespace nembra {

// Makes `index`, a default-constructed record, a new empty index: the rotation drawn from
// `seed` (and, in projection builds, the projection from seed XOR projection_seed_xor), the
// scratch slices allocated, ef_construction = max(ef_construction, 32), level_rng at
// level_rng_initial_state, raw vectors kept as int8, an id map with a secret of its own
// (draw_id_map_secret). Every ef_construction and seed is valid.
// Fails only with error::out_of_memory, and then has freed all it allocated and left `index`
// untouched: the record's fields are filled only once nothing can fail any more.
error index_create(index_record& index, std::uint64_t ef_construction, std::uint64_t seed);

// A secret for the hash of a new id map: random bytes from the operating system, or
// fixed_hash_secret when the system gives none (the map then works as well, but which ids
// share a probe run can be worked out from outside). Creation and load give every index its
// own, so that no caller can choose ids that make its map's additions and lookups linear.
hash_secret draw_id_map_secret();

// Frees every member of the record (not the record itself), in the order for_each_owned_member
// lists them. Afterwards the record owns nothing and is only ever destroyed; the record's
// destructor calls this, and a second call frees nothing more.
void index_release(index_record& index);

// The heap bytes the index holds, as nembra_index_memory_bytes reports them: the record itself,
// the matrices and scratch slices, and the capacities (not lengths) of its lists, maps and
// bitsets. Reads only; allocates nothing.
std::uint64_t index_memory_bytes(const index_record& index);

}  // namespace nembra
