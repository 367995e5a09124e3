/*
 * Helpers for save and load tests: building a small index from a seed, adding vectors at chosen
 * node levels, filling and removing, comparing a saved index with a loaded one field by field,
 * serializing to bytes, locating every section of a file image, and reading and writing files
 * inside a throwaway temporary directory. map_of walks the image in the same order the sections
 * follow one another, so each offset depends on every section before it.
 */
#include "index_file_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "code_fixtures.h"
#include "graph/graph_insert.h"
#include "graph_snapshot.h"
#include "index/encoder.h"
#include "index/index_lifecycle.h"
#include "index/insertion.h"
#include "index/random_matrices.h"
#include "index/removal.h"
#include "index/rotation.h"
#include "index/routing_code_compute.h"
#include "index/vector_store.h"
#include "index_fixtures.h"
#include "persist/index_file_format.h"
#include "persist/index_serialize.h"

namespace nembra::test {

namespace {

// ASSERT_EQ returns only from this function on failure, so callers go on with an unfilled slice
// and must rely on the recorded test failure.
void fill_gaussian(fixed_slice<float>& slice, std::uint64_t count, xoshiro256pp& stream,
                   float scale) {
  ASSERT_EQ(slice.allocate(count), error::none);
  for (float& value : slice) value = normal_draw(stream) * scale;
}

}  // namespace

void make_quick_index(index_record& index, std::uint64_t seed, std::uint64_t ef) {
  xoshiro256pp stream = seed_stream(seed);
  // Scaling by 1 / sqrt(dim) gives entries of variance 1 / dim; the rotation is drawn before the
  // projection from one stream, so the same seed always gives the same matrices.
  fill_gaussian(index.rotation, dim * dim, stream, 1.0f / std::sqrt(float{dim}));
  if constexpr (has_projection) {
    fill_gaussian(index.projection, routing_bits * dim, stream, 1.0f);
    ASSERT_EQ(index.projection_scratch.allocate(routing_bits), error::none);
  }
  ASSERT_EQ(index.rotated_scratch.allocate(dim), error::none);
  ASSERT_EQ(index.spare_scratch.allocate(dim), error::none);
  // ef is raised to at least ef_construction_floor.
  index.graph.ef_construction = std::max(ef, ef_construction_floor);
  index.graph.level_rng = level_rng_initial_state;
  index.storage_kind = storage_int8;
}

void add_vector(index_record& index, std::uint64_t id, const float* vector, std::int64_t level) {
  // A negative level takes the ordinary addition path, where the level is drawn.
  if (level < 0) {
    ASSERT_EQ(index_add(index, id, vector), error::none) << "id " << id;
    return;
  }
  // The steps of an addition (insert_rotated_vector), with the node level given instead of
  // drawn.
  ASSERT_EQ(index.id_map.find(id), nullptr) << "id " << id << " is live";
  float* rotated = index.rotated_scratch.data();
  rotate_vector(index, vector, rotated);
  open_slot opened;
  ASSERT_EQ(open_next_slot(index, encode_for_index(index, id, rotated), rotated, opened),
            error::none);
  // The routing code is computed from the rotated vector that the slot opening used, before
  // anything overwrites the scratch.
  const routing_code code =
      compute_routing_code(index.projection.data(), rotated, index.projection_scratch.data());
  // The graph insertion runs inside complete_addition, so its own failure handling applies to the
  // forced level as well.
  ASSERT_EQ(complete_addition(index, id, opened,
                              [&] {
                                return graph_insert(index.graph, opened.slot, code,
                                                    static_cast<std::uint64_t>(level));
                              }),
            error::none);
}

void remove_id(index_record& index, std::uint64_t id) {
  ASSERT_EQ(index_remove(index, id), error::none) << "id " << id;
}

void fill(index_record& index, std::uint64_t count, std::uint64_t seed,
          const std::vector<std::int64_t>& levels) {
  std::mt19937_64 random(seed);
  // Ids start at 1000; entries past the end of `levels` draw their level. Example: count 3 with
  // levels {2, 0} adds 1000 at level 2, 1001 at level 0 and 1002 at a drawn level.
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::vector<float> vector = gaussian_vector(random);
    add_vector(index, 1000 + i, vector.data(), i < levels.size() ? levels[i] : -1);
  }
}

namespace {

template <class T>
bool same_values(const T* a, std::uint64_t a_length, const T* b, std::uint64_t b_length) {
  // Bytewise, so NaNs with equal bits match; two empty containers match without calling memcmp.
  return a_length == b_length && (a_length == 0 || std::memcmp(a, b, a_length * sizeof(T)) == 0);
}

template <class Container>
bool same_values(const Container& a, const Container& b) {
  return same_values(a.data(), a.length(), b.data(), b.length());
}

}  // namespace

void expect_same_contents(const index_record& saved, const index_record& loaded) {
  EXPECT_TRUE(same_values(saved.rotation, loaded.rotation));
  EXPECT_TRUE(same_values(saved.projection, loaded.projection));
  EXPECT_EQ(saved.trained_flag, loaded.trained_flag);
  EXPECT_TRUE(same_values(saved.dim_mean, loaded.dim_mean));
  EXPECT_TRUE(same_values(saved.dim_std, loaded.dim_std));

  ASSERT_EQ(saved.slot_count(), loaded.slot_count());
  for (std::uint64_t s = 0; s < saved.slot_count(); ++s) {
    const vector_record& a = saved.records[s];
    const vector_record& b = loaded.records[s];
    EXPECT_EQ(a.id, b.id) << "slot " << s;
    for (std::uint64_t w = 0; w < code_word_count; ++w) {
      // Only the low 24 bits of each saved code word must equal the loaded word.
      EXPECT_EQ(a.code_words[w] & 0xffffffu, b.code_words[w]) << "slot " << s << ", word " << w;
    }
    // Compared as bits, so NaN values and -0 versus +0 are told apart exactly.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.sigma), std::bit_cast<std::uint32_t>(b.sigma));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.mu), std::bit_cast<std::uint32_t>(b.mu));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.correction),
              std::bit_cast<std::uint32_t>(b.correction));
  }

  // Raw vectors are expected back only when the saved store is complete; otherwise the loaded
  // index must report storage_none.
  const storage_kind_value kind = store_is_complete(saved) ? saved.storage_kind : storage_none;
  EXPECT_EQ(loaded.storage_kind, kind);
  if (kind == storage_f32) {
    EXPECT_TRUE(same_values(saved.f32_vectors, loaded.f32_vectors));
  }
  if (kind == storage_int8) {
    EXPECT_TRUE(same_values(saved.int8_vectors, loaded.int8_vectors));
    EXPECT_TRUE(same_values(saved.int8_scales, loaded.int8_scales));
  }

  EXPECT_TRUE(snapshot_of(saved.graph) == snapshot_of(loaded.graph));
  for (std::uint64_t s = 0; s < saved.slot_count(); ++s) {
    EXPECT_EQ(saved.deleted_slots.contains(s), loaded.deleted_slots.contains(s)) << "slot " << s;
  }
  EXPECT_EQ(id_map_entries(saved), id_map_entries(loaded));
  EXPECT_EQ(saved.live_count, loaded.live_count);
}

bytes image_of(const index_record& index) {
  // Every slot gets empty metadata.
  std::vector<metadata_string> metadata(index.slot_count(), metadata_string{nullptr, 0});
  const result<byte_buffer> image = serialize_index(index, metadata.data(), metadata.size());
  EXPECT_EQ(image.failure, error::none);
  // A failed serialization records a non-fatal failure and yields an empty image.
  if (!image.ok()) return {};
  return bytes(image.value.begin(), image.value.end());
}

file_map map_of(const bytes& image) {
  file_map map{};
  map.slot_count = get<std::uint64_t>(image, header_slot_count_offset);
  const std::uint8_t kind = image[header_storage_kind_offset];
  map.standardization = header_size;
  // A trained index carries 8 * dim bytes of standardization before the rotation; an untrained one
  // carries none.
  map.rotation = map.standardization + (image[header_trained_flag_offset] != 0 ? 8 * dim : 0);
  map.projection = map.rotation + 4 * dim * dim;
  map.records = map.projection + (has_projection ? 4 * routing_bits * dim : 0);
  map.raw_vectors = map.records + map.slot_count * file_record_size;
  // Per-slot raw bytes: 4 * dim for f32, dim + 4 for int8, none otherwise.
  const std::uint64_t raw_per_slot = kind == storage_f32    ? 4 * dim
                                     : kind == storage_int8 ? dim + 4
                                                            : 0;
  map.graph = map.raw_vectors + map.slot_count * raw_per_slot;
  std::uint64_t at = map.graph;
  const std::uint32_t layer_count = get<std::uint32_t>(image, header_layer_count_offset);
  for (std::uint32_t l = 0; l < layer_count; ++l) {
    layer_offsets layer{at, {}};
    const std::uint64_t count = get<std::uint64_t>(image, at);
    at += 8;
    for (std::uint64_t n = 0; n < count; ++n) {
      // A node entry is an 8-byte slot, routing_bits / 8 code bytes, a 4-byte neighbour count,
      // then 8 bytes per neighbour. Example: with routing_bits 256 the count sits at +40,
      // neighbours at +44, and three neighbours put the next node at +68.
      node_entry_offsets node{at, at + 8 + routing_bits / 8, at + 12 + routing_bits / 8};
      at = node.neighbors + 8 * std::uint64_t{get<std::uint32_t>(image, node.neighbor_count)};
      layer.nodes.push_back(node);
    }
    map.layers.push_back(layer);
  }
  map.removed_slots = at;
  // The removed-slot list is an 8-byte count followed by 8 bytes per slot.
  at += 8 + 8 * get<std::uint64_t>(image, at);
  map.metadata = at;
  // Each slot's metadata is a 2-byte length followed by that many bytes.
  for (std::uint64_t s = 0; s < map.slot_count; ++s) at += 2 + get<std::uint16_t>(image, at);
  map.end = at;
  return map;
}

void write_file(const std::string& path, const bytes& image) {
  // Truncates any earlier contents so the file holds exactly the image.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
  ASSERT_TRUE(out.good()) << path;
}

bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty, the same as an empty file.
  if (!in) return {};
  return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

scratch_directory::scratch_directory() {
  // A name no other test, process or earlier run holds: create_directory reports whether it
  // made the directory, so a name already taken is passed over.
  std::random_device entropy;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    // Two 32-bit entropy draws give 16 hex digits.
    std::snprintf(name, sizeof name, "nembra-test-%08x%08x", entropy(), entropy());
    std::error_code failure;
    if (std::filesystem::create_directory(base / name, failure)) {
      path_ = (base / name).generic_string();
      return;
    }
  }
  // After 100 taken names path_ stays empty and a non-fatal failure is recorded.
  ADD_FAILURE() << "no scratch directory could be made in " << base;
}

scratch_directory::~scratch_directory() {
  std::error_code ignored;
  // The error_code form keeps removal failures from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> scratch_directory::names() const {
  std::vector<std::string> found;
  // This directory_iterator form throws if the directory cannot be read.
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    found.push_back(entry.path().filename().string());
  }
  // Sorted so the result does not depend on the directory's listing order.
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace nembra::test
