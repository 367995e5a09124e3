// The index behind a nembra_index handle. It owns every slice, list, map and bitset in it and
// never points at the caller's memory. Invariants: rotation holds dim*dim values; with a
// projection, projection holds routing_bits*dim and projection_scratch routing_bits values;
// rotated_scratch and spare_scratch hold dim values; dim_mean and dim_std are both empty when
// trained_flag is false and hold dim values each when it is true; slot_count() counts every slot
// added, removed ones included.
#pragma once

#include <cstdint>

#include "base/bitset.h"
#include "base/build.h"
#include "base/hash_map.h"
#include "base/list.h"
#include "graph/graph_storage.h"
#include "index/vector_record.h"

namespace nembra {

// Which raw-vector store an index keeps; the file records it as this byte.
enum storage_kind_value : std::uint8_t { storage_none = 0, storage_f32 = 1, storage_int8 = 2 };

// The insertion beam width of an index asked for `requested` (at creation, or stored in a
// file): never below ef_construction_floor.
inline std::uint64_t clamped_ef_construction(std::uint64_t requested) {
  return requested > ef_construction_floor ? requested : ef_construction_floor;
}

inline constexpr xoshiro256pp level_rng_initial_state = {
    {0x6e789e6aa1b965f4ull, 0x06c45d188009454full, 0xf88bb8a8724c81ecull, 0x1b39896a51a8749bull}};

struct index_record {
  fixed_slice<float> rotation;            // dim x dim, row-major, orthonormal
  fixed_slice<float> projection;          // routing_bits x dim, row-major (projection builds)
  fixed_slice<float> projection_scratch;  // routing_bits values (projection builds)
  growable_list<vector_record> records;   // index = slot
  routing_graph graph;
  fixed_slice<float> rotated_scratch;  // dim values: rotation output of a single addition
  fixed_slice<float> dim_mean;         // standardisation statistics, present when trained
  fixed_slice<float> dim_std;
  fixed_slice<float> spare_scratch;  // dim values; counted in memory, never read or written
  growable_list<float> f32_vectors;         // storage_f32: dim values per slot
  // storage_int8: dim values per slot, from a cache line's start (each slot's values are whole
  // lines).
  growable_list<std::int8_t, cache_line> int8_vectors;
  growable_list<float> int8_scales;         // storage_int8: one scale per slot
  u64_hash_map<std::uint64_t> id_map;       // live id -> slot
  bitset deleted_slots;                     // bit s set when slot s was removed
  std::uint64_t live_count = 0;
  storage_kind_value storage_kind = storage_int8;
  bool trained_flag = false;  // dim_mean and dim_std hold standardisation statistics

  index_record() = default;
  index_record(index_record&&) noexcept = default;
  index_record& operator=(index_record&&) noexcept = default;
  // Releases the record (index_release), in the order that function keeps.
  ~index_record();

  std::uint64_t slot_count() const { return records.length(); }
};

// What an owned member of the record is, for the code that walks them all.
enum class member_role : std::uint8_t {
  fixed,     // set at creation or load and never changed: the matrices and statistics
  working,   // scratch slices of a single addition: allocated with the index, no contents
  contents,  // what additions, removals and loads change, and searches and saves read
};

// Calls visit(pointer to member, role) for every member the record owns, in the order
// index_release frees them. This is the one list of them: the release, the memory count and
// the tests' copies and snapshots are driven from it, so a member added here is freed,
// counted and compared everywhere. The scalars (live_count, storage_kind, trained_flag) own
// nothing and are not listed.
template <class Visit>
void for_each_owned_member(Visit&& visit) {
  visit(&index_record::rotation, member_role::fixed);
  visit(&index_record::projection, member_role::fixed);
  visit(&index_record::projection_scratch, member_role::working);
  visit(&index_record::records, member_role::contents);
  visit(&index_record::graph, member_role::contents);
  visit(&index_record::f32_vectors, member_role::contents);
  visit(&index_record::int8_vectors, member_role::contents);
  visit(&index_record::int8_scales, member_role::contents);
  visit(&index_record::dim_mean, member_role::fixed);
  visit(&index_record::dim_std, member_role::fixed);
  visit(&index_record::spare_scratch, member_role::working);
  visit(&index_record::rotated_scratch, member_role::working);
  visit(&index_record::id_map, member_role::contents);
  visit(&index_record::deleted_slots, member_role::contents);
}

}  // namespace nembra
