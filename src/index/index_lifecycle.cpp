/*
 * Creates, frees and measures an index record. index_create allocates the matrices and scratch
 * slices into locals, drawing the rotation (and in projection builds the projection) from seeded
 * streams, and moves them into the record only after the last allocation has succeeded. Release
 * and the memory count both walk for_each_owned_member and pick, by overload on each member's
 * type, the matching release_member or owned_bytes, so both follow the same member list.
 */
#include "index/index_lifecycle.h"

#include <utility>

#include "base/build.h"
#include "index/random_matrices.h"
#include "platform/random.h"

namespace nembra {

namespace {

// The heap bytes of each kind of member, as the memory count takes them: slices by length,
// lists by capacity, hash maps by entry slots (the u64 key, the value and one control byte
// each), bitsets by words.
template <class T, slice_memory memory>
std::uint64_t owned_bytes(const fixed_slice<T, memory>& slice) {
  return sizeof(T) * slice.length();
}

template <class T, std::size_t alignment>
std::uint64_t owned_bytes(const growable_list<T, alignment>& list) {
  return sizeof(T) * list.capacity();
}

template <class V>
std::uint64_t owned_bytes(const u64_hash_map<V>& map) {
  // Each slot counts its 8-byte key, the value and one control byte: a map of 16 slots with u64
  // values counts 16 * (8 + 8 + 1) = 272 bytes, however many entries are live.
  return (8 + sizeof(V) + 1) * map.capacity();
}

std::uint64_t owned_bytes(const bitset& bits) { return 8 * bits.word_count(); }

std::uint64_t owned_bytes(const graph_search_scratch& scratch) {
  return owned_bytes(scratch.visited) + owned_bytes(scratch.candidate_buffer) +
         owned_bytes(scratch.beam_buffer);
}

// The graph counts its list of layers by capacity, then each layer's nodes, codes and position
// map, then its insertion scratch.
std::uint64_t owned_bytes(const routing_graph& graph) {
  std::uint64_t bytes = owned_bytes(graph.layers);
  for (const graph_layer& layer : graph.layers) {
    bytes += owned_bytes(layer.nodes) + owned_bytes(layer.codes) + owned_bytes(layer.position_map);
  }
  return bytes + owned_bytes(graph.insert_scratch);
}

// The generic form calls the member's own release(); the routing_graph overload below is the
// better match for the graph, so the graph is freed by graph_release instead.
template <class Member>
void release_member(Member& member) {
  member.release();
}

void release_member(routing_graph& graph) { graph_release(graph); }

}  // namespace

hash_secret draw_id_map_secret() {
  hash_secret secret;
  // When system_random reports failure, the unfilled secret is discarded and fixed_hash_secret is
  // used.
  return platform::system_random(&secret, sizeof secret) ? secret : fixed_hash_secret;
}

error index_create(index_record& index, std::uint64_t ef_construction, std::uint64_t seed) {
  // Every block lives in a local until the end, so a failure frees what came before it.
  fixed_slice<float> rotation;
  if (error e = rotation.allocate(dim * dim); e != error::none) return e;
  // The rotation takes its stream from the seed itself; the projection below draws from a separate
  // stream seeded from seed XOR projection_seed_xor.
  xoshiro256pp rotation_stream = seed_stream(seed);
  draw_rotation(rotation.data(), rotation_stream);

  fixed_slice<float> rotated_scratch;
  if (error e = rotated_scratch.allocate(dim); e != error::none) return e;
  fixed_slice<float> spare_scratch;
  if (error e = spare_scratch.allocate(dim); e != error::none) return e;

  fixed_slice<float> projection;
  fixed_slice<float> projection_scratch;
  if constexpr (has_projection) {
    if (error e = projection.allocate(routing_bits * dim); e != error::none) return e;
    xoshiro256pp projection_stream = seed_stream(seed ^ projection_seed_xor);
    draw_projection(projection.data(), projection_stream);
    if (error e = projection_scratch.allocate(routing_bits); e != error::none) return e;
  }

  // Nothing from here on can fail, which is why the record is written only now.
  index.rotation = std::move(rotation);
  index.projection = std::move(projection);
  index.projection_scratch = std::move(projection_scratch);
  index.rotated_scratch = std::move(rotated_scratch);
  index.spare_scratch = std::move(spare_scratch);
  index.graph.ef_construction = clamped_ef_construction(ef_construction);
  index.graph.level_rng = level_rng_initial_state;
  index.id_map.set_secret(draw_id_map_secret());
  index.live_count = 0;
  index.storage_kind = storage_int8;
  index.trained_flag = false;
  return error::none;
}

index_record::~index_record() { index_release(*this); }

void index_release(index_record& index) {
  for_each_owned_member([&](auto member, member_role) { release_member(index.*member); });
}

std::uint64_t index_memory_bytes(const index_record& index) {
  // The record's own size covers its inline fields; the owned_bytes of each member add the heap it
  // points to.
  std::uint64_t bytes = sizeof(index_record);
  for_each_owned_member([&](auto member, member_role) { bytes += owned_bytes(index.*member); });
  return bytes;
}

}  // namespace nembra
