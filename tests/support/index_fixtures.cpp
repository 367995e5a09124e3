#include "index_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "api/handles.h"
#include "index/random_matrices.h"

namespace nembra::test {

namespace {

template <class List>
std::vector<std::uint32_t> float_bits(const List& values) {
  std::vector<std::uint32_t> bits;
  for (float value : values) bits.push_back(std::bit_cast<std::uint32_t>(value));
  return bits;
}

owned_index created_index(std::uint64_t seed) {
  owned_index index(nembra_index_create(0, seed));
  EXPECT_NE(index, nullptr) << "nembra_index_create(0, " << seed << ")";
  return index;
}

// Made before the first test and freed after the last, so that tests counting live blocks
// see none of them come or go.
owned_index prototypes[std::size(prototype_seeds)];

class prototype_environment : public ::testing::Environment {
 public:
  void SetUp() override {
    for (std::size_t i = 0; i < std::size(prototype_seeds); ++i) {
      prototypes[i] = created_index(prototype_seeds[i]);
    }
  }
  void TearDown() override {
    for (owned_index& prototype : prototypes) prototype.reset();
  }
};

[[maybe_unused]] const ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new prototype_environment);

template <class T>
void copy_slice(const fixed_slice<T>& from, fixed_slice<T>& to) {
  ASSERT_EQ(to.allocate(from.length()), error::none);
  if (!from.empty()) std::memcpy(to.data(), from.data(), from.length() * sizeof(T));
}

// A deep copy of a record that holds no vectors: its slices and its scalar fields.
void copy_empty_index(const index_record& from, index_record& to) {
  ASSERT_EQ(from.slot_count(), 0u);
  copy_slice(from.rotation, to.rotation);
  copy_slice(from.projection, to.projection);
  copy_slice(from.projection_scratch, to.projection_scratch);
  copy_slice(from.rotated_scratch, to.rotated_scratch);
  copy_slice(from.dim_mean, to.dim_mean);
  copy_slice(from.dim_std, to.dim_std);
  copy_slice(from.spare_scratch, to.spare_scratch);
  to.graph.ef_construction = from.graph.ef_construction;
  to.graph.level_rng = from.graph.level_rng;
  to.id_map.set_secret(from.id_map.secret());
  to.live_count = from.live_count;
  to.storage_kind = from.storage_kind;
  to.trained_flag = from.trained_flag;
}

}  // namespace

owned_index new_index(std::uint64_t seed) {
  const auto* known = std::find(std::begin(prototype_seeds), std::end(prototype_seeds), seed);
  if (known == std::end(prototype_seeds)) return created_index(seed);
  const nembra_index* prototype = prototypes[known - std::begin(prototype_seeds)].get();
  owned_index index(allocate_index_handle());
  EXPECT_NE(index, nullptr);
  if (index == nullptr || prototype == nullptr) return nullptr;
  copy_empty_index(record_of(prototype), record_of(index.get()));
  EXPECT_EQ(nembra_index_memory_bytes(index.get()), nembra_index_memory_bytes(prototype));
  return index;
}

std::uint64_t level_of(const routing_graph& graph, std::uint64_t slot) {
  std::uint64_t level = 0;
  while (level + 1 < graph.layer_count() &&
         graph.layers[level + 1].position_map.find(slot) != nullptr) {
    ++level;
  }
  return level;
}

std::vector<float> gaussian_vector(std::mt19937_64& random) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> values(dim);
  for (float& v : values) v = normal(random);
  return values;
}

void set_standardization(index_record& index, std::uint64_t seed) {
  xoshiro256pp stream = seed_stream(seed);
  ASSERT_EQ(index.dim_mean.allocate(dim), error::none);
  for (float& value : index.dim_mean) value = normal_draw(stream) * 0.1f;
  ASSERT_EQ(index.dim_std.allocate(dim), error::none);
  for (float& value : index.dim_std) value = 0.5f + std::fabs(normal_draw(stream));
  index.trained_flag = 1;
}

record_snapshot snapshot_of(const vector_record& record) {
  return {record.id,
          {record.code_words, record.code_words + code_word_count},
          std::bit_cast<std::uint32_t>(record.sigma),
          std::bit_cast<std::uint32_t>(record.mu),
          std::bit_cast<std::uint32_t>(record.correction)};
}

index_snapshot snapshot_of(const index_record& index) {
  index_snapshot snapshot{};
  for (const vector_record& record : index.records) snapshot.records.push_back(snapshot_of(record));
  snapshot.f32_vectors = float_bits(index.f32_vectors);
  snapshot.int8_vectors.assign(index.int8_vectors.begin(), index.int8_vectors.end());
  snapshot.int8_scales = float_bits(index.int8_scales);
  snapshot.graph = snapshot_of(index.graph);
  index.id_map.for_each(
      [&](std::uint64_t id, std::uint64_t slot) { snapshot.id_map[id] = slot; });
  snapshot.deleted_bit_length = index.deleted_slots.bit_length();
  const std::uint64_t* words = index.deleted_slots.words();
  snapshot.deleted_words.assign(words, words + index.deleted_slots.word_count());
  snapshot.live_count = index.live_count;
  snapshot.storage_kind = index.storage_kind;
  snapshot.trained_flag = index.trained_flag;
  return snapshot;
}

}  // namespace nembra::test
