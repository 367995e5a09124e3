// Single insertion: the node-level draw, the rotation, the record, stored copy, routing code
// and level of an added vector, refused ids, degenerate vectors, all-or-nothing failure at
// every allocation, the memory count as the lists grow, and the index after many additions
// and removals.
#include "api/handles.h"
#include "base/lane_dot.h"
#include "fault_injection.h"
#include "float_values.h"
#include "graph_invariants.h"
#include "index/encoder.h"
#include "index/insertion.h"
#include "index/rotation.h"
#include "index/routing_code_compute.h"
#include "index/vector_store.h"
#include "index_fixtures.h"
#include "reference/lane_dot_reference.h"
#include <bit>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace nembra {
namespace {

using test::fault;

using test::nan_value;
using test::infinity;

// The first levels drawn from level_rng_initial_state, worked out apart from this library
// (its own xoshiro256++, unit draw and natural logarithm): every one is 0 except these.
std::vector<std::uint64_t> initial_levels(std::uint64_t count) {
  std::vector<std::uint64_t> levels(count, 0);
  const std::pair<std::uint64_t, std::uint64_t> raised[] = {
      {17, 1}, {31, 1}, {81, 1}, {96, 1}, {113, 2}};
  for (const auto& [draw, level] : raised) {
    if (draw < count) levels[draw] = level;
  }
  return levels;
}

xoshiro256pp advanced(xoshiro256pp rng, int outputs) {
  for (int i = 0; i < outputs; ++i) rng.next();
  return rng;
}

std::vector<std::uint64_t> words_of(const routing_code& code) {
  return {code.words, code.words + routing_word_count};
}

bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// The rotation by the lane rule written out, one plain dot product per row.
std::vector<float> rotated_by_plain_rule(const index_record& index, const float* vector) {
  std::vector<float> rotated(dim);
  for (std::uint64_t i = 0; i < dim; ++i) {
    rotated[i] = lane_dot_reference(index.rotation.data() + i * dim, vector, dim);
  }
  return rotated;
}

TEST(DrawNodeLevel, FollowsTheFixedSequenceFromTheInitialState) {
  xoshiro256pp rng = level_rng_initial_state;
  const std::vector<std::uint64_t> expected = initial_levels(120);
  for (std::uint64_t i = 0; i < expected.size(); ++i) {
    const xoshiro256pp before = rng;
    ASSERT_EQ(draw_node_level(rng), expected[i]) << "draw " << i;
    ASSERT_EQ(rng, advanced(before, 1)) << "draw " << i;  // every first output is >= 2^52
  }
}

TEST(DrawNodeLevel, AFirstOutputBelowTwoToThe52TakesFurtherOutputs) {
  // This state's outputs are 0, 0x800011, 0x2200001000042, 0x8410045220022, ...: the first
  // draw takes two outputs (u = 2^-53), and so does the second, whose first output is below
  // 2^52 too (u = 1.13 * 2^-25); the third takes one (u = 0.35). All three give level 0.
  const xoshiro256pp start = {{0, 1, 2, 0}};
  xoshiro256pp rng = start;
  const int outputs_after[] = {2, 4, 5};
  for (int used : outputs_after) {
    EXPECT_EQ(draw_node_level(rng), 0u);
    EXPECT_EQ(rng, advanced(start, used));
  }
}

TEST(DrawNodeLevel, LevelOfLOrMoreHasProbabilityThirtyTwoToTheMinusL) {
  xoshiro256pp rng = {{1, 2, 3, 4}};
  const std::uint64_t draws = 1 << 20;
  std::uint64_t at_least[4] = {};
  for (std::uint64_t i = 0; i < draws; ++i) {
    const std::uint64_t level = draw_node_level(rng);
    ASSERT_LE(level, 10u);
    for (std::uint64_t l = 0; l < 4 && l <= level; ++l) ++at_least[l];
  }
  EXPECT_EQ(at_least[0], draws);
  // Expected 32768, 1024 and 32; the bounds are about five standard deviations.
  EXPECT_NEAR(static_cast<double>(at_least[1]), draws / 32.0, 900.0);
  EXPECT_NEAR(static_cast<double>(at_least[2]), draws / 1024.0, 160.0);
  EXPECT_NEAR(static_cast<double>(at_least[3]), draws / 32768.0, 30.0);
}

// One index shared by the tests that only append slots and read back their own.
class AddedVectors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { handle = test::new_index().release(); }
  static void TearDownTestSuite() { nembra_index_destroy(handle); }
  static index_record& index() { return record_of(handle); }

  static nembra_index* handle;
};

nembra_index* AddedVectors::handle = nullptr;

TEST_F(AddedVectors, RotateVectorEqualsThePlainLaneRuleBitForBit) {
  std::mt19937_64 random(3);
  std::vector<std::vector<float>> vectors;
  vectors.push_back(test::gaussian_vector(random));
  // Magnitudes from denormal to near the f32 limit, signed zeros, and sums that cancel.
  std::vector<float> mixed = test::gaussian_vector(random);
  for (std::uint64_t j = 0; j < dim; ++j) {
    const int kind = static_cast<int>(j % 6);
    if (kind == 0) mixed[j] = std::numeric_limits<float>::denorm_min() * static_cast<float>(j);
    if (kind == 1) mixed[j] *= 1e30f;
    if (kind == 2) mixed[j] = j % 4 == 0 ? 0.0f : -0.0f;
    if (kind == 3) mixed[j] = -mixed[j - 2];
  }
  vectors.push_back(mixed);
  std::vector<float> with_nan = test::gaussian_vector(random);
  with_nan[dim / 3] = nan_value;
  vectors.push_back(with_nan);
  std::vector<float> with_infinity = test::gaussian_vector(random);
  with_infinity[dim - 1] = -infinity;
  vectors.push_back(with_infinity);
  vectors.push_back(std::vector<float>(dim, -0.0f));

  std::vector<float> fast(dim);
  for (std::size_t v = 0; v < vectors.size(); ++v) {
    rotate_vector(index(), vectors[v].data(), fast.data());
    const std::vector<float> plain = rotated_by_plain_rule(index(), vectors[v].data());
    for (std::uint64_t i = 0; i < dim; ++i) {
      const bool both_nan = std::isnan(fast[i]) && std::isnan(plain[i]);
      ASSERT_TRUE(both_nan || same_bits(fast[i], plain[i]))
          << "vector " << v << ", row " << i << ": " << fast[i] << " vs " << plain[i];
    }
  }
}

TEST_F(AddedVectors, RecordStoredCopyAndRoutingCodeAreThoseOfTheRotatedVector) {
  std::mt19937_64 random(5);
  for (std::uint64_t id : {1000, 1001, 1002}) {
    SCOPED_TRACE(id);
    const std::vector<float> vector = test::gaussian_vector(random);
    const std::uint64_t slot = index().slot_count();
    const std::uint64_t live = nembra_index_len(handle);
    ASSERT_EQ(nembra_index_add(handle, id, vector.data()), nembra_status_ok);

    const std::vector<float> rotated = rotated_by_plain_rule(index(), vector.data());
    const vector_record expected_record =
        encode_vector_record(id, rotated.data(), nullptr, nullptr);
    EXPECT_EQ(test::snapshot_of(index().records[slot]), test::snapshot_of(expected_record));

    index_record alone;
    ASSERT_EQ(quantize_int8(alone, rotated.data()), error::none);
    EXPECT_TRUE(same_bits(index().int8_scales[slot], alone.int8_scales[0]));
    EXPECT_EQ(std::memcmp(index().int8_vectors.data() + slot * dim, alone.int8_vectors.data(), dim),
              0);

    std::vector<float> projected(routing_bits);
    const routing_code code =
        compute_routing_code(index().projection.data(), rotated.data(), projected.data());
    EXPECT_EQ(words_of(index().graph.layers[0].codes[slot]), words_of(code));

    ASSERT_NE(index().id_map.find(id), nullptr);
    EXPECT_EQ(*index().id_map.find(id), slot);
    EXPECT_EQ(nembra_index_len(handle), live + 1);
    EXPECT_EQ(index().graph.node_count, slot + 1);
    EXPECT_TRUE(store_is_complete(index()));
  }
}

TEST_F(AddedVectors, LiveIdIsRefusedWithNothingChanged) {
  std::mt19937_64 random(6);
  const std::vector<float> vector = test::gaussian_vector(random);
  ASSERT_EQ(nembra_index_add(handle, 77, vector.data()), nembra_status_ok);

  const test::index_snapshot before = test::snapshot_of(index());
  const xoshiro256pp rng_before = index().graph.level_rng;
  const std::uint64_t bytes_before = nembra_index_memory_bytes(handle);
  const std::vector<float> scratch_before(index().rotated_scratch.begin(),
                                          index().rotated_scratch.end());
  const std::vector<float> other = test::gaussian_vector(random);
  EXPECT_EQ(nembra_index_add(handle, 77, other.data()), nembra_status_duplicate_id);
  // The vector is not even read.
  EXPECT_EQ(nembra_index_add(handle, 77, nullptr), nembra_status_duplicate_id);

  EXPECT_TRUE(test::snapshot_of(index()) == before);
  EXPECT_EQ(index().graph.level_rng, rng_before);
  EXPECT_EQ(nembra_index_memory_bytes(handle), bytes_before);
  EXPECT_EQ(std::vector<float>(index().rotated_scratch.begin(), index().rotated_scratch.end()),
            scratch_before);
}

TEST_F(AddedVectors, DegenerateRotatedVectorsAreStoredByTheInt8Rules) {
  // -127, -63.5, 0, 63.5, 127 repeated: the scale is exactly 1 and the halves go away from 0.
  std::vector<float> ramp(dim);
  std::vector<std::int8_t> ramp_values(dim);
  const std::int8_t rounded[5] = {-127, -64, 0, 64, 127};
  for (std::uint64_t j = 0; j < dim; ++j) {
    ramp[j] = (static_cast<float>(j % 5) - 2.0f) * 63.5f;
    ramp_values[j] = rounded[j % 5];
  }
  std::vector<float> ramp_with_nan = ramp;
  ramp_with_nan[4] = nan_value;  // in place of a 127
  std::vector<std::int8_t> ramp_values_with_nan = ramp_values;
  ramp_values_with_nan[4] = 0;
  std::vector<float> ramp_with_infinity = ramp;
  ramp_with_infinity[7] = infinity;

  struct degenerate_case {
    const char* name;
    std::vector<float> rotated;
    float scale;
    std::vector<std::int8_t> values;
  };
  const degenerate_case cases[] = {
      {"zeros", std::vector<float>(dim, 0.0f), 1e-20f / 127.0f, std::vector<std::int8_t>(dim, 0)},
      {"ramp", ramp, 1.0f, ramp_values},
      {"NaN passed over by the scale, stored as 0", ramp_with_nan, 1.0f, ramp_values_with_nan},
      {"infinity makes the scale infinite", ramp_with_infinity, infinity,
       std::vector<std::int8_t>(dim, 0)},
  };
  for (const degenerate_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t slot = index().slot_count();
    ASSERT_EQ(insert_rotated_vector(index(), 2000 + slot, c.rotated.data()), error::none);
    EXPECT_TRUE(same_bits(index().int8_scales[slot], c.scale));
    const std::int8_t* stored = index().int8_vectors.data() + slot * dim;
    EXPECT_EQ(std::vector<std::int8_t>(stored, stored + dim), c.values);
  }

  // Through the interface such vectors are accepted too: after the rotation every coordinate
  // is NaN (the scale keeps its floor), or infinite or NaN (the scale is infinite).
  std::vector<float> vector(dim, 1.0f);
  vector[5] = nan_value;
  const std::uint64_t nan_slot = index().slot_count();
  EXPECT_EQ(nembra_index_add(handle, 3000, vector.data()), nembra_status_ok);
  vector[5] = -infinity;
  EXPECT_EQ(nembra_index_add(handle, 3001, vector.data()), nembra_status_ok);
  EXPECT_TRUE(same_bits(index().int8_scales[nan_slot], 1e-20f / 127.0f));
  EXPECT_TRUE(same_bits(index().int8_scales[nan_slot + 1], infinity));
  const std::int8_t* stored = index().int8_vectors.data() + nan_slot * dim;
  EXPECT_EQ(std::vector<std::int8_t>(stored, stored + 2 * dim),
            std::vector<std::int8_t>(2 * dim, 0));
}

TEST_F(AddedVectors, WithoutAProjectionTheRoutingCodeIsTheSignPattern) {
  if constexpr (has_projection) GTEST_SKIP() << "this build routes by a projection";
  std::mt19937_64 random(12);
  std::vector<float> rotated = test::gaussian_vector(random);
  rotated[0] = 0.0f;
  rotated[1] = -0.0f;
  rotated[2] = std::numeric_limits<float>::denorm_min();
  rotated[3] = nan_value;
  const std::uint64_t slot = index().slot_count();
  ASSERT_EQ(insert_rotated_vector(index(), 4000, rotated.data()), error::none);
  const routing_code& code = index().graph.layers[0].codes[slot];
  for (std::uint64_t k = 0; k < dim; ++k) {
    ASSERT_EQ((code.words[k / 64] >> (k % 64)) & 1, rotated[k] > 0.0f ? 1u : 0u) << k;
  }
}

// A loaded index may keep f32 copies or none; each failure point takes the copy back.
TEST(InsertRotatedVector, StoresTheCopyItsStorageKindKeeps) {
  test::fault_scope faults;
  std::mt19937_64 random(14);
  const std::vector<float> rotated = test::gaussian_vector(random);
  struct kind_case {
    storage_kind_value kind;
    std::uint64_t f32_values, int8_values, scales;
    bool complete;
  };
  const kind_case cases[] = {
      {storage_none, 0, 0, 0, false},
      {storage_f32, dim, 0, 0, true},
      {storage_int8, 0, dim, 1, true},
  };
  for (const kind_case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    test::owned_index handle = test::new_index();
    index_record& index = record_of(handle.get());
    index.storage_kind = c.kind;
    const test::index_snapshot empty = test::snapshot_of(index);
    error e = error::none;
    test::for_each_failure_point(
        fault::allocation, [&] { e = insert_rotated_vector(index, 9, rotated.data()); },
        [&](std::uint64_t, bool failed) {
          if (failed) {
            EXPECT_TRUE(test::snapshot_of(index) == empty);
          }
        });
    ASSERT_EQ(e, error::none);
    EXPECT_EQ(index.f32_vectors.length(), c.f32_values);
    EXPECT_EQ(index.int8_vectors.length(), c.int8_values);
    EXPECT_EQ(index.int8_scales.length(), c.scales);
    EXPECT_EQ(store_is_complete(index), c.complete);
    if (c.kind == storage_f32) {
      EXPECT_EQ(std::memcmp(index.f32_vectors.data(), rotated.data(), dim * sizeof(float)), 0);
    }
  }
}

// A loaded index may carry standardisation statistics; the record is then encoded with them.
TEST(InsertRotatedVector, ATrainedIndexEncodesWithItsStatistics) {
  test::owned_index handle = test::new_index();
  index_record& index = record_of(handle.get());
  test::set_standardization(index, 15);
  std::mt19937_64 random(15);
  const std::vector<float> rotated = test::gaussian_vector(random);
  ASSERT_EQ(insert_rotated_vector(index, 6, rotated.data()), error::none);
  const vector_record expected =
      encode_vector_record(6, rotated.data(), index.dim_mean.data(), index.dim_std.data());
  EXPECT_EQ(test::snapshot_of(index.records[0]), test::snapshot_of(expected));
  EXPECT_NE(test::snapshot_of(index.records[0]),
            test::snapshot_of(encode_vector_record(6, rotated.data(), nullptr, nullptr)));
}

TEST(IndexAdd, NodeLevelsFollowTheFixedSequenceWhateverTheSeed) {
  const std::uint64_t additions = 40;  // reaches the level-1 draws 17 and 31
  xoshiro256pp expected_rng = level_rng_initial_state;
  for (std::uint64_t i = 0; i < additions; ++i) static_cast<void>(draw_node_level(expected_rng));

  for (std::uint64_t seed : test::prototype_seeds) {
    SCOPED_TRACE(seed);
    test::owned_index handle = test::new_index(seed);
    std::mt19937_64 random(seed);
    // A refused id draws nothing, so the sequence goes on unbroken.
    ASSERT_EQ(nembra_index_add(handle.get(), 0, test::gaussian_vector(random).data()), 0);
    ASSERT_EQ(nembra_index_add(handle.get(), 0, test::gaussian_vector(random).data()), -2);
    for (std::uint64_t id = 1; id < additions; ++id) {
      ASSERT_EQ(nembra_index_add(handle.get(), id, test::gaussian_vector(random).data()), 0);
    }
    const index_record& index = record_of(handle.get());
    std::vector<std::uint64_t> levels;
    for (std::uint64_t slot = 0; slot < additions; ++slot) {
      levels.push_back(test::level_of(index.graph, slot));
    }
    EXPECT_EQ(levels, initial_levels(additions));
    EXPECT_EQ(index.graph.level_rng, expected_rng);
    EXPECT_EQ(index.graph.entry_point, 17u);  // the first node above level 0
  }
}

TEST(IndexAdd, AdditionsContinueTheLevelStreamAfterADrawOfSeveralOutputs) {
  test::owned_index handle = test::new_index();
  index_record& index = record_of(handle.get());
  const xoshiro256pp start = {{0, 1, 2, 0}};  // first output 0
  index.graph.level_rng = start;
  std::mt19937_64 random(2);
  ASSERT_EQ(nembra_index_add(handle.get(), 1, test::gaussian_vector(random).data()), 0);
  EXPECT_EQ(index.graph.level_rng, advanced(start, 2));
  ASSERT_EQ(nembra_index_add(handle.get(), 2, test::gaussian_vector(random).data()), 0);
  EXPECT_EQ(index.graph.level_rng, advanced(start, 4));
  ASSERT_EQ(nembra_index_add(handle.get(), 3, test::gaussian_vector(random).data()), 0);
  EXPECT_EQ(index.graph.level_rng, advanced(start, 5));
}

// Every allocation of every addition, from the first into an empty index to past the growth
// of every list, the id map (8, 16, 32, 64, 128 slots) and the layer list, fails in turn. Each
// failure must leave everything a search or a save sees as it was, with the level drawn or not
// depending on the step that failed; the addition then succeeds with the same slot. Each
// attempt starts the level stream where a clean run of additions would have it, so that the
// nodes above level 0 (slots 17, 31, 81, 96 and, at level 2, 113) make their layers' growth
// fail too. Nothing leaks.
TEST(IndexAdd, OutOfMemoryAtAnyAllocationLeavesTheIndexAsItWas) {
  test::fault_scope faults;
  const std::int64_t blocks_before = test::live_blocks();
  std::uint64_t failures_before_the_draw = 0;
  std::uint64_t failures_after_the_draw = 0;
  {
    test::owned_index handle = test::new_index();
    index_record& index = record_of(handle.get());
    std::mt19937_64 random(8);
    xoshiro256pp clean_stream = level_rng_initial_state;
    for (std::uint64_t n = 0; n < 120; ++n) {
      SCOPED_TRACE(testing::Message() << "addition " << n);
      const std::vector<float> vector = test::gaussian_vector(random);
      const std::uint64_t id = 5000 + 7 * n;
      const test::index_snapshot before = test::snapshot_of(index);
      std::int32_t status = 0;
      test::for_each_failure_point(
          fault::allocation,
          [&] {
            index.graph.level_rng = clean_stream;
            status = nembra_index_add(handle.get(), id, vector.data());
          },
          [&](std::uint64_t nth, bool failed) {
            SCOPED_TRACE(testing::Message() << "allocation " << nth);
            if (!failed) {
              ASSERT_EQ(status, nembra_status_ok);
              ASSERT_EQ(index.slot_count(), n + 1);
              EXPECT_EQ(index.records[n].id, id);
              EXPECT_EQ(*index.id_map.find(id), n);
              return;
            }
            ASSERT_EQ(status, nembra_status_failed);
            ASSERT_TRUE(test::snapshot_of(index) == before);
            xoshiro256pp drawn = clean_stream;
            static_cast<void>(draw_node_level(drawn));
            if (index.graph.level_rng == clean_stream) {
              ++failures_before_the_draw;
            } else {
              ASSERT_EQ(index.graph.level_rng, drawn);
              ++failures_after_the_draw;
            }
          });
      clean_stream = index.graph.level_rng;
    }
    EXPECT_EQ(test::first_broken_invariant(index.graph), "");
    EXPECT_EQ(index.graph.layer_count(), 3u);
    EXPECT_EQ(nembra_index_len(handle.get()), 120u);
  }
  EXPECT_GT(failures_before_the_draw, 0u);  // record and store growth
  EXPECT_GT(failures_after_the_draw, 0u);   // id map and graph growth
  EXPECT_EQ(test::live_blocks(), blocks_before);
}

// The capacity a list reaches when `additions` appends of `per` elements each grow it by the
// rule n + n/2 + slack, from empty.
std::uint64_t list_capacity(std::uint64_t additions, std::uint64_t per, std::uint64_t slack) {
  std::uint64_t capacity = 0;
  for (std::uint64_t k = 1; k <= additions; ++k) {
    const std::uint64_t needed = k * per;
    if (needed > capacity) capacity = needed + needed / 2 + slack;
  }
  return capacity;
}

// The entry slots of a map after `entries` puts: none, then 8, then
// max(8, ceil_pow2((limit + 1) * 100 / 80 + 1)) whenever a put finds limit = capacity * 80 / 100
// entries.
std::uint64_t map_capacity(std::uint64_t entries) {
  std::uint64_t capacity = 0;
  for (std::uint64_t held = 0; held < entries; ++held) {
    const std::uint64_t limit = capacity * 80 / 100;
    if (held == limit) {
      const std::uint64_t wanted = (limit + 1) * 100 / 80 + 1;
      std::uint64_t slots = 8;
      while (slots < wanted) slots *= 2;
      capacity = slots;
    }
  }
  return capacity;
}

// The graph's share of the memory count, from the capacities it holds.
std::uint64_t graph_bytes(const routing_graph& graph) {
  std::uint64_t bytes = sizeof(graph_layer) * graph.layers.capacity();
  for (const graph_layer& layer : graph.layers) {
    bytes += sizeof(graph_node) * layer.nodes.capacity() +
             routing_bits / 8 * layer.codes.capacity() + 13 * layer.position_map.capacity();
  }
  const graph_search_scratch& scratch = graph.insert_scratch;
  return bytes + 8 * scratch.visited.word_count() +
         sizeof(candidate_entry) * (scratch.candidate_buffer.length() + scratch.beam_buffer.length());
}

TEST(IndexAdd, MemoryCountFollowsTheCapacitiesOfTheGrowingLists) {
  test::owned_index handle = test::new_index();
  const index_record& index = record_of(handle.get());
  const std::uint64_t empty = nembra_index_memory_bytes(handle.get());
  std::mt19937_64 random(4);
  const std::set<std::uint64_t> checkpoints = {1, 2, 3, 6, 7, 33, 34, 100, 150};
  for (std::uint64_t n = 1; n <= 150; ++n) {
    ASSERT_EQ(nembra_index_add(handle.get(), n, test::gaussian_vector(random).data()), 0);
    if (checkpoints.count(n) == 0) continue;
    SCOPED_TRACE(testing::Message() << n << " vectors");
    const std::uint64_t records = list_capacity(n, 1, 1);
    const std::uint64_t int8_values = list_capacity(n, dim, 128);
    const std::uint64_t scales = list_capacity(n, 1, 32);
    EXPECT_EQ(index.records.capacity(), records);
    EXPECT_EQ(index.int8_vectors.capacity(), int8_values);
    EXPECT_EQ(index.int8_scales.capacity(), scales);
    EXPECT_EQ(index.id_map.capacity(), map_capacity(n));
    EXPECT_EQ(index.graph.layers[0].nodes.capacity(), records);  // one node per addition
    EXPECT_EQ(index.graph.insert_scratch.candidate_buffer.length(), n);
    EXPECT_EQ(index.graph.insert_scratch.beam_buffer.length(), 32u);
    EXPECT_EQ(nembra_index_memory_bytes(handle.get()),
              empty + sizeof(vector_record) * records + int8_values + 4 * scales +
                  17 * map_capacity(n) + graph_bytes(index.graph));
  }
}

// Random additions, removals, re-additions of removed ids and refused live ids, checked
// against a plain model of the live ids.
TEST(IndexAdd, ManyAdditionsAndRemovalsKeepTheGraphTheMapAndTheCountsConsistent) {
  test::owned_index handle = test::new_index();
  const index_record& index = record_of(handle.get());
  std::mt19937_64 random(31);
  std::vector<std::vector<float>> centres;
  for (int c = 0; c < 12; ++c) centres.push_back(test::gaussian_vector(random));
  std::normal_distribution<float> noise(0.0f, 0.3f);
  auto clustered = [&] {
    std::vector<float> vector = centres[random() % centres.size()];
    for (float& v : vector) v += noise(random);
    return vector;
  };

  std::map<std::uint64_t, std::uint64_t> live;  // id -> slot
  std::vector<std::uint64_t> removed_ids;
  std::set<std::uint64_t> removed_slots;
  auto add = [&](std::uint64_t id) {
    const std::uint64_t slot = index.slot_count();
    ASSERT_EQ(nembra_index_add(handle.get(), id, clustered().data()), nembra_status_ok);
    live[id] = slot;
  };
  auto remove_some_live_id = [&] {
    auto it = live.begin();
    std::advance(it, static_cast<long>(random() % live.size()));
    const auto [id, slot] = *it;
    ASSERT_EQ(nembra_index_remove(handle.get(), id), nembra_status_ok);
    removed_ids.push_back(id);
    removed_slots.insert(slot);
    live.erase(it);
  };

  for (int step = 0; step < 1200; ++step) {
    add(random());
    if (step % 3 == 2) remove_some_live_id();
    if (step % 10 == 9 && !removed_ids.empty()) {
      const std::uint64_t id = removed_ids[random() % removed_ids.size()];
      if (live.count(id) == 0) add(id);
    }
    if (step % 7 == 6) {
      const std::uint64_t id = live.begin()->first;
      ASSERT_EQ(nembra_index_add(handle.get(), id, clustered().data()), -2);
    }
    if (step % 300 == 299) {
      ASSERT_EQ(test::first_broken_invariant(index.graph), "") << step;
    }
  }

  EXPECT_EQ(test::first_broken_invariant(index.graph), "");
  EXPECT_EQ(index.graph.node_count, index.slot_count());
  EXPECT_TRUE(store_is_complete(index));
  EXPECT_EQ(index.int8_scales.length(), index.slot_count());
  EXPECT_EQ(nembra_index_len(handle.get()), live.size());
  EXPECT_EQ(test::id_map_entries(index), live);
  for (const auto& [id, slot] : live) ASSERT_EQ(index.records[slot].id, id);
  for (std::uint64_t slot = 0; slot < index.slot_count(); ++slot) {
    ASSERT_EQ(index.deleted_slots.contains(slot), removed_slots.count(slot) == 1) << slot;
  }
}

}  // namespace
}  // namespace nembra
