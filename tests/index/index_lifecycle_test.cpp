// Creation, teardown and the memory count of an index, through the C interface where the
// caller would see them.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "api/handles.h"
#include "base/build.h"
#include "fault_injection.h"
#include "index/index_lifecycle.h"
#include "index/orthonormal_rows.h"
#include "index/random_matrices.h"
#include "index_fixtures.h"
#include "nembra.h"
#include "reference/orthonormal_rows_reference.h"

namespace nembra {
namespace {

// Blocks held by a new index: the record, the rotation and two scratch slices, plus the
// projection and its scratch where the build has one.
constexpr std::uint64_t creation_blocks = has_projection ? 6 : 4;

std::uint64_t new_index_bytes() {
  std::uint64_t bytes = sizeof(index_record) + 4 * dim * dim + 8 * dim;
  if (has_projection) bytes += 4 * routing_bits * dim + 4 * routing_bits;
  return bytes;
}

template <class T>
bool same_contents(const fixed_slice<T>& a, const fixed_slice<T>& b) {
  if (a.length() != b.length()) return false;
  return a.empty() || std::memcmp(a.data(), b.data(), a.length() * sizeof(T)) == 0;
}

struct created {
  std::uint64_t ef_argument;
  std::uint64_t seed;
  std::uint64_t ef_stored;
};

// Every index of this table is created once for the whole program (the rotation takes seconds
// at the largest dim) and only read by the tests.
constexpr created creations[] = {
    {0, 7, 32},
    {1, 7, 32},
    {32, 0, 32},
    {33, projection_seed_xor, 33},
    {UINT64_MAX, UINT64_MAX, UINT64_MAX},
};

class CreatedIndexes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const created& c : creations) handles.push_back(nembra_index_create(c.ef_argument, c.seed));
  }
  static void TearDownTestSuite() {
    for (nembra_index* handle : handles) nembra_index_destroy(handle);
    handles.clear();
  }
  static const index_record& index(std::size_t i) { return record_of(handles[i]); }

  static std::vector<nembra_index*> handles;
};

std::vector<nembra_index*> CreatedIndexes::handles;

TEST_F(CreatedIndexes, StartEmptyWithTheirEfConstructionAndTheFixedLevelStream) {
  for (std::size_t i = 0; i < std::size(creations); ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(handles[i], nullptr);
    const index_record& x = index(i);
    EXPECT_EQ(x.graph.ef_construction, creations[i].ef_stored);
    EXPECT_EQ(x.graph.level_rng, level_rng_initial_state);  // whatever the seed
    EXPECT_EQ(nembra_index_len(handles[i]), 0u);
    EXPECT_EQ(nembra_index_memory_bytes(handles[i]), new_index_bytes());
    EXPECT_EQ(x.graph.layer_count(), 0u);
    EXPECT_EQ(x.graph.entry_point, 0u);
    EXPECT_EQ(x.graph.node_count, 0u);
    EXPECT_EQ(x.slot_count(), 0u);
    EXPECT_EQ(x.storage_kind, storage_int8);
    EXPECT_EQ(x.trained_flag, 0);
    EXPECT_TRUE(x.dim_mean.empty());
    EXPECT_TRUE(x.dim_std.empty());
    EXPECT_EQ(x.rotation.length(), dim * dim);
    EXPECT_EQ(x.rotated_scratch.length(), dim);
    EXPECT_EQ(x.spare_scratch.length(), dim);
    EXPECT_EQ(x.projection.length(), has_projection ? routing_bits * dim : 0);
    EXPECT_EQ(x.projection_scratch.length(), has_projection ? routing_bits : 0);
  }
}

TEST_F(CreatedIndexes, MatricesDependOnTheSeedAlone) {
  // Indexes 0 and 1 share seed 7 (and differ in ef_construction); the others have their own.
  EXPECT_TRUE(same_contents(index(0).rotation, index(1).rotation));
  EXPECT_TRUE(same_contents(index(0).projection, index(1).projection));
  for (std::size_t i = 1; i < std::size(creations); ++i) {
    for (std::size_t j = i + 1; j < std::size(creations); ++j) {
      EXPECT_FALSE(same_contents(index(i).rotation, index(j).rotation)) << i << ", " << j;
      if (has_projection) {
        EXPECT_FALSE(same_contents(index(i).projection, index(j).projection)) << i << ", " << j;
      }
    }
  }
}

TEST_F(CreatedIndexes, SeedZeroDrawsFromTheFirstSplitMixOutputs) {
  // Index 2 has seed 0: its first rows are those of the plain draw from seed_stream(0).
  const std::uint64_t rows = 16;
  std::vector<float> plain(rows * dim);
  normal_source source{seed_stream(0)};
  draw_orthonormal_rows_reference(plain.data(), rows, dim, source);
  EXPECT_EQ(std::memcmp(plain.data(), index(2).rotation.data(), plain.size() * sizeof(float)), 0);
}

TEST_F(CreatedIndexes, ProjectionStreamIsSeededApartFromTheRotation) {
  if constexpr (!has_projection) GTEST_SKIP() << "this build has no projection";
  // Index 3 has the seed projection_seed_xor, so its projection comes from seed_stream(0),
  // whatever the rotation took from its own stream.
  std::vector<float> expected(routing_bits * dim);
  xoshiro256pp stream = seed_stream(0);
  draw_projection(expected.data(), stream);
  EXPECT_EQ(std::memcmp(expected.data(), index(3).projection.data(),
                        expected.size() * sizeof(float)),
            0);
}

// Every created index hashes its ids under a secret of its own, drawn from the system, so that
// no caller can choose ids that collide in it. When the system gives no random bytes, the index
// still works, under the fixed secret.
TEST_F(CreatedIndexes, EachHashesItsIdsUnderASecretOfItsOwn) {
  for (std::size_t i = 0; i < std::size(creations); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(index(i).id_map.secret(), fixed_hash_secret);
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_NE(index(i).id_map.secret(), index(j).id_map.secret());
    }
  }
}

TEST(IndexCreate, WithoutRandomBytesTheIdMapTakesTheFixedSecret) {
  test::fault_scope faults;
  test::fail_nth(test::fault::randomness, 1);
  test::owned_index handle(nembra_index_create(0, 9));
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(test::fired(test::fault::randomness));
  EXPECT_EQ(record_of(handle.get()).id_map.secret(), fixed_hash_secret);
  std::mt19937_64 random(3);
  for (std::uint64_t id = 0; id < 20; ++id) {
    ASSERT_EQ(nembra_index_add(handle.get(), id << 40, test::gaussian_vector(random).data()), 0);
  }
  for (std::uint64_t id = 0; id < 20; ++id) {
    EXPECT_EQ(*record_of(handle.get()).id_map.find(id << 40), id);
  }
}

TEST(IndexCreate, RunningOutOfMemoryAnywhereReturnsNullAndFreesEverything) {
  test::fault_scope faults;
  const std::int64_t before = test::live_blocks();
  const std::uint64_t attempts = test::for_each_failure_point(
      test::fault::allocation,
      [&] {
        nembra_index* handle = nembra_index_create(40, 3);
        if (!test::fired(test::fault::allocation)) {
          EXPECT_NE(handle, nullptr);
          EXPECT_EQ(test::live_blocks(), before + static_cast<std::int64_t>(creation_blocks));
        } else {
          EXPECT_EQ(handle, nullptr);
        }
        nembra_index_destroy(handle);
      },
      [&](std::uint64_t n, bool) { EXPECT_EQ(test::live_blocks(), before) << "allocation " << n; });
  EXPECT_EQ(attempts, creation_blocks + 1);
}

TEST(IndexDestroy, NullIsIgnored) {
  const std::int64_t before = test::live_blocks();
  nembra_index_destroy(nullptr);
  EXPECT_EQ(test::live_blocks(), before);
}

// The memory count term by term, on a bare record whose members a case grows.
struct memory_case {
  const char* name;
  void (*grow)(index_record&);
  std::uint64_t added;
};

void grow_records(index_record& x) { ASSERT_EQ(x.records.grow_to_hold(1), error::none); }

// The capacity of a list grown from empty to hold one element: 1 + 0 + max(1, 128 / size).
template <class T>
constexpr std::uint64_t first_capacity = 1 + growable_list<T>::growth_slack;

void grow_graph(index_record& x) {
  ASSERT_EQ(graph_ensure_layer_count(x.graph, 2), error::none);
  graph_node node{};
  node.slot = 0;
  ASSERT_EQ(graph_layer_append_node(x.graph.layers[0], node, routing_code{}), error::none);
  ASSERT_EQ(graph_layer_append_node(x.graph.layers[1], node, routing_code{}),
            error::none);  // + 8 map slots
}

void grow_insert_scratch(index_record& x) {
  ASSERT_EQ(graph_scratch_ensure_capacity(x.graph.insert_scratch, 65, 40), error::none);
}

void grow_raw_vectors(index_record& x) {
  float* f = nullptr;
  ASSERT_EQ(x.f32_vectors.extend(1, f), error::none);   // capacity 1 + 0 + 32
  std::int8_t* b = nullptr;
  ASSERT_EQ(x.int8_vectors.extend(2, b), error::none);  // capacity 2 + 1 + 128
  ASSERT_EQ(x.int8_scales.push_back(1.0f), error::none);  // capacity 33
}

void grow_standardization(index_record& x) {
  ASSERT_EQ(x.dim_mean.allocate(dim), error::none);
  ASSERT_EQ(x.dim_std.allocate(dim), error::none);
}

void grow_id_map(index_record& x) { ASSERT_EQ(x.id_map.put(5, 0), error::none); }

void grow_deleted_slots(index_record& x) { ASSERT_EQ(x.deleted_slots.resize(65), error::none); }

TEST(IndexMemoryBytes, CountsEachMemberByItsCapacity) {
  const memory_case cases[] = {
      {"records", grow_records, 2 * sizeof(vector_record)},
      {"graph layers, nodes, codes and position map",
       grow_graph,
       // The layer list grows once, for its first layer; the second fits.
       first_capacity<graph_layer> * sizeof(graph_layer) +
           2 * (first_capacity<graph_node> * sizeof(graph_node) +
                first_capacity<routing_code> * routing_bits / 8) +
           8 * 13},
      {"insert scratch", grow_insert_scratch, 2 * 8 + (65 + 40) * sizeof(candidate_entry)},
      {"raw vectors", grow_raw_vectors, 4 * 33 + 131 + 4 * 33},
      {"standardization", grow_standardization, 8 * dim},
      {"id map", grow_id_map, 8 * 17},
      {"deleted slots", grow_deleted_slots, 2 * 8},
  };
  for (const memory_case& c : cases) {
    SCOPED_TRACE(c.name);
    index_record x;
    const std::uint64_t empty = index_memory_bytes(x);
    EXPECT_EQ(empty, sizeof(index_record));
    c.grow(x);
    EXPECT_EQ(index_memory_bytes(x), empty + c.added);
    index_release(x);
  }
}

// A record that holds every kind of member: each of the memory cases' growths.
void grow_every_member(index_record& x) {
  for (void (*grow)(index_record&) :
       {grow_records, grow_graph, grow_insert_scratch, grow_raw_vectors, grow_standardization,
        grow_id_map, grow_deleted_slots}) {
    grow(x);
  }
}

// index_release and the record's destructor are one mechanism: releasing frees every block,
// releasing again or destroying afterwards frees nothing more, and a record destroyed without
// a release frees everything too (ASan's leak check and double-free reports back this up).
TEST(IndexRelease, FreesEveryBlockOnceWhetherCalledOrLeftToTheDestructor) {
  test::fault_scope faults;
  const std::int64_t before = test::live_blocks();
  {
    index_record x;
    grow_every_member(x);
    ASSERT_GT(test::live_blocks(), before);
    index_release(x);
    EXPECT_EQ(test::live_blocks(), before);
    EXPECT_EQ(index_memory_bytes(x), sizeof(index_record));
    index_release(x);
    EXPECT_EQ(test::live_blocks(), before);
  }
  EXPECT_EQ(test::live_blocks(), before);
  {
    index_record x;
    grow_every_member(x);
    ASSERT_GT(test::live_blocks(), before);
  }
  EXPECT_EQ(test::live_blocks(), before);
}

TEST(IndexMemoryBytes, LengthsDoNotCountOnlyCapacities) {
  index_record x;
  ASSERT_EQ(x.int8_scales.push_back(1.0f), error::none);
  const std::uint64_t grown = index_memory_bytes(x);
  for (int i = 0; i < 32; ++i) ASSERT_EQ(x.int8_scales.push_back(1.0f), error::none);
  EXPECT_EQ(index_memory_bytes(x), grown);  // 33 values fill the first capacity exactly
  ASSERT_EQ(x.id_map.put(5, 0), error::none);
  const std::uint64_t mapped = index_memory_bytes(x);
  EXPECT_TRUE(x.id_map.erase(5));
  EXPECT_EQ(index_memory_bytes(x), mapped);  // removal never shrinks the map
  index_release(x);
}

}  // namespace
}  // namespace nembra
