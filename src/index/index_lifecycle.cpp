#include "index/index_lifecycle.h"

#include <utility>

#include "base/build.h"
#include "index/random_matrices.h"
#include "platform/random.h"

namespace nembra {

namespace {

// Bytes per entry slot of the hash maps: the u64 key, the value and one control byte.
constexpr std::uint64_t position_map_slot_bytes = 8 + 4 + 1;
constexpr std::uint64_t id_map_slot_bytes = 8 + 8 + 1;

std::uint64_t bitset_bytes(const bitset& bits) { return 8 * bits.word_count(); }

template <class T>
std::uint64_t slice_bytes(const fixed_slice<T>& slice) {
  return sizeof(T) * slice.length();
}

template <class T, std::size_t alignment>
std::uint64_t list_bytes(const growable_list<T, alignment>& list) {
  return sizeof(T) * list.capacity();
}

std::uint64_t graph_bytes(const routing_graph& graph) {
  std::uint64_t bytes = list_bytes(graph.layers);
  for (const graph_layer& layer : graph.layers) {
    bytes += list_bytes(layer.nodes) + routing_bits / 8 * layer.codes.capacity() +
             position_map_slot_bytes * layer.position_map.capacity();
  }
  const graph_search_scratch& scratch = graph.insert_scratch;
  return bytes + bitset_bytes(scratch.visited) +
         sizeof(candidate_entry) * (scratch.candidate_buffer.length() + scratch.beam_buffer.length());
}

}  // namespace

hash_secret draw_id_map_secret() {
  hash_secret secret;
  return platform::system_random(&secret, sizeof secret) ? secret : fixed_hash_secret;
}

error index_create(index_record& index, std::uint64_t ef_construction, std::uint64_t seed) {
  // Every block lives in a local until the end, so a failure frees what came before it.
  fixed_slice<float> rotation;
  if (error e = rotation.allocate(dim * dim); e != error::none) return e;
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
  index.trained_flag = 0;
  return error::none;
}

index_record::~index_record() { index_release(*this); }

void index_release(index_record& index) {
  index.rotation.release();
  index.projection.release();
  index.projection_scratch.release();
  index.records.release();
  graph_release(index.graph);
  index.f32_vectors.release();
  index.int8_vectors.release();
  index.int8_scales.release();
  index.dim_mean.release();
  index.dim_std.release();
  index.spare_scratch.release();
  index.rotated_scratch.release();
  index.id_map.release();
  index.deleted_slots.release();
}

std::uint64_t index_memory_bytes(const index_record& index) {
  return sizeof(index_record) +
         slice_bytes(index.rotation) + slice_bytes(index.projection) +
         slice_bytes(index.projection_scratch) +
         slice_bytes(index.rotated_scratch) + slice_bytes(index.spare_scratch) +
         list_bytes(index.records) +
         graph_bytes(index.graph) +
         list_bytes(index.f32_vectors) + list_bytes(index.int8_vectors) +
         list_bytes(index.int8_scales) +
         slice_bytes(index.dim_mean) + slice_bytes(index.dim_std) +
         id_map_slot_bytes * index.id_map.capacity() +
         bitset_bytes(index.deleted_slots);
}

}  // namespace nembra
