/*
 * Makes fresh test indexes cheaply and captures index state so that two states can be compared. A
 * global gtest environment creates one index for each prototype seed before any test runs.
 * new_index then allocates a bare handle and deep-copies the empty record of the matching
 * prototype into it; any other seed goes through nembra_index_create. snapshot_of turns each
 * contents member into u64 words (floats as bit patterns, maps sorted by key, bitsets with their
 * bit length) and adds the graph snapshot and the counters, so two snapshots compare with ==.
 */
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

// A null handle is still returned after the nonfatal failure is recorded, and callers check for
// it.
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
    // prototypes[i] belongs to prototype_seeds[i], and new_index finds a prototype by that shared
    // position.
    for (std::size_t i = 0; i < std::size(prototype_seeds); ++i) {
      prototypes[i] = created_index(prototype_seeds[i]);
    }
  }
  void TearDown() override {
    // reset releases each handle through index_deleter; a prototype left null by a failed create
    // resets harmlessly.
    for (owned_index& prototype : prototypes) prototype.reset();
  }
};

// The namespace-scope initialiser registers the environment in any test program that links this
// file, and gtest takes ownership of the object.
[[maybe_unused]] const ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new prototype_environment);

// Deep copies of the members of a record that holds no vectors: slices are copied, the
// contents members must be empty, and the graph and id map take what a new one was given.
template <class T>
void copy_member(const fixed_slice<T>& from, fixed_slice<T>& to) {
  // ASSERT here returns only from this helper, so copy_empty_index goes on after a failed
  // allocation with the failure recorded; an empty slice never passes its data pointer to memcpy.
  ASSERT_EQ(to.allocate(from.length()), error::none);
  if (!from.empty()) std::memcpy(to.data(), from.data(), from.length() * sizeof(T));
}

template <class T, std::size_t alignment>
void copy_member(const growable_list<T, alignment>& from, growable_list<T, alignment>&) {
  // A prototype's lists must be empty, so the destination keeps its default, empty state.
  ASSERT_EQ(from.capacity(), 0u);
}

void copy_member(const u64_hash_map<std::uint64_t>& from, u64_hash_map<std::uint64_t>& to) {
  ASSERT_EQ(from.capacity(), 0u);
  // Only the secret is carried over, so the copy's map uses the same secret as the prototype's.
  to.set_secret(from.secret());
}

void copy_member(const bitset& from, bitset&) { ASSERT_EQ(from.bit_length(), 0u); }

// ef_construction and level_rng are copied so that the levels drawn for later insertions follow
// the same sequence as in an index returned by nembra_index_create.
void copy_member(const routing_graph& from, routing_graph& to) {
  ASSERT_EQ(from.layer_count(), 0u);
  ASSERT_EQ(from.insert_scratch.visited.bit_length(), 0u);
  to.ef_construction = from.ef_construction;
  to.level_rng = from.level_rng;
}

// A deep copy of a record that holds no vectors: every owned member and the scalar fields.
void copy_empty_index(const index_record& from, index_record& to) {
  ASSERT_EQ(from.slot_count(), 0u);
  // Each owned member arrives as a member pointer, and overload resolution on its type picks the
  // copy rule.
  for_each_owned_member([&](auto member, member_role) { copy_member(from.*member, to.*member); });
  to.live_count = from.live_count;
  to.storage_kind = from.storage_kind;
  to.trained_flag = from.trained_flag;
}

// The f32 bit pattern becomes one word, so NaN equals NaN while -0 and 0 differ.
void append_words(std::vector<std::uint64_t>& words, float value) {
  words.push_back(std::bit_cast<std::uint32_t>(value));
}

// Going through uint8 keeps the word at 0..255: -1 becomes 255, not a sign-extended word.
void append_words(std::vector<std::uint64_t>& words, std::int8_t value) {
  words.push_back(static_cast<std::uint8_t>(value));
}

void append_words(std::vector<std::uint64_t>& words, const vector_record& record) {
  const record_snapshot snapshot = snapshot_of(record);
  words.push_back(snapshot.id);
  words.insert(words.end(), snapshot.code_words.begin(), snapshot.code_words.end());
  words.insert(words.end(), {snapshot.sigma, snapshot.mu, snapshot.correction});
}

template <class T, std::size_t alignment>
std::vector<std::uint64_t> words_of(const growable_list<T, alignment>& list) {
  std::vector<std::uint64_t> words;
  for (const T& value : list) append_words(words, value);
  return words;
}

template <class T>
std::vector<std::uint64_t> words_of(const fixed_slice<T>& slice) {
  std::vector<std::uint64_t> words;
  for (const T& value : slice) append_words(words, value);
  return words;
}

// A std::map orders the entries by key, so the words do not depend on the hash table's layout.
std::map<std::uint64_t, std::uint64_t> entries_of(const u64_hash_map<std::uint64_t>& map) {
  std::map<std::uint64_t, std::uint64_t> entries;
  map.for_each([&](std::uint64_t key, std::uint64_t value) { entries[key] = value; });
  return entries;
}

std::vector<std::uint64_t> words_of(const u64_hash_map<std::uint64_t>& map) {
  const std::map<std::uint64_t, std::uint64_t> entries = entries_of(map);
  std::vector<std::uint64_t> words;
  for (const auto& [key, value] : entries) words.insert(words.end(), {key, value});
  return words;
}

std::vector<std::uint64_t> words_of(const bitset& bits) {
  // A braced integer picks the initializer_list constructor: one element holding the bit length,
  // not bit_length zeroed elements.
  std::vector<std::uint64_t> words{bits.bit_length()};
  words.insert(words.end(), bits.words(), bits.words() + bits.word_count());
  return words;
}

template <class Member>
void take_snapshot(const Member& member, index_snapshot& snapshot) {
  // Members are appended in visit order, and index_snapshot::of finds a member by that position.
  snapshot.members.push_back(words_of(member));
}

void take_snapshot(const routing_graph& graph, index_snapshot& snapshot) {
  snapshot.graph = snapshot_of(graph);
}

}  // namespace

owned_index new_index(std::uint64_t seed) {
  const auto* known = std::find(std::begin(prototype_seeds), std::end(prototype_seeds), seed);
  if (known == std::end(prototype_seeds)) return created_index(seed);
  const nembra_index* prototype = prototypes[known - std::begin(prototype_seeds)].get();
  owned_index index(allocate_index_handle());
  EXPECT_NE(index, nullptr);
  // Null when either the new handle or the prototype failed to allocate.
  if (index == nullptr || prototype == nullptr) return nullptr;
  copy_empty_index(record_of(prototype), record_of(index.get()));
  // Equal memory counts confirm that the copy allocated what the prototype holds.
  EXPECT_EQ(nembra_index_memory_bytes(index.get()), nembra_index_memory_bytes(prototype));
  return index;
}

// Climbs while the next layer's position map holds the slot and stops at the first layer without
// it; a slot held by layers 0, 1 and 2 of four gives 2.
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
  // The same seed gives the same statistics; each deviation is 0.5 plus an absolute draw, so none
  // is below 0.5.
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

std::map<std::uint64_t, std::uint64_t> id_map_entries(const index_record& index) {
  return entries_of(index.id_map);
}

index_snapshot snapshot_of(const index_record& index) {
  index_snapshot snapshot{};
  // Only contents members are visited, which leaves out the matrices, the statistics and the
  // scratch.
  for_each_owned_member([&](auto member, member_role role) {
    if (role == member_role::contents) take_snapshot(index.*member, snapshot);
  });
  snapshot.live_count = index.live_count;
  snapshot.storage_kind = index.storage_kind;
  snapshot.trained_flag = index.trained_flag;
  return snapshot;
}

}  // namespace nembra::test
