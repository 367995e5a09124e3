// Graph storage and search scratch: growth that never shrinks, the slot-to-position rule of
// each layer, appends and releases, and the state each operation leaves when an allocation
// fails.
#include "graph/graph_storage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "code_fixtures.h"
#include "fault_injection.h"
#include "graph_snapshot.h"

namespace nembra {
namespace {

using test::fault;

// The three capacities that graph_scratch_ensure_capacity manages: the visited bitset's bits, then
// the candidate and beam buffers' entries.
struct scratch_shape {
  std::uint64_t bits, candidates, beam;

  bool operator==(const scratch_shape&) const = default;
};

scratch_shape shape_of(const graph_search_scratch& scratch) {
  return {scratch.visited.bit_length(), scratch.candidate_buffer.length(), scratch.beam_buffer.length()};
}

// A buffer owns memory exactly when its capacity is not 0.
void expect_buffers_match_capacities(const graph_search_scratch& scratch) {
  // A zero-length buffer must hold no memory, and a non-zero one must hold some, also after a
  // failed growth.
  EXPECT_EQ(scratch.candidate_buffer.data() == nullptr, scratch.candidate_buffer.length() == 0);
  EXPECT_EQ(scratch.beam_buffer.data() == nullptr, scratch.beam_buffer.length() == 0);
  EXPECT_EQ(scratch.visited.words() == nullptr, scratch.visited.bit_length() == 0);
}

graph_node node_of(std::uint64_t slot) {
  graph_node node{};
  node.slot = slot;
  return node;
}

// Three set bits starting at slot % 64, so slots 0 .. 4 get the codes that the check in the append
// test rebuilds as code_with_run(p, 3).
routing_code code_of(std::uint64_t slot) { return test::code_with_run(slot % 64, 3); }

// The fault scope counts allocation calls, so this also proves a request for zero allocates
// nothing at all.
TEST(GraphScratch, EmptyRequestOnEmptyScratchAllocatesNothing) {
  test::fault_scope faults;
  graph_search_scratch scratch;
  ASSERT_EQ(graph_scratch_ensure_capacity(scratch, 0, 0), error::none);
  EXPECT_EQ(shape_of(scratch), (scratch_shape{0, 0, 0}));
  expect_buffers_match_capacities(scratch);
  EXPECT_EQ(test::calls(fault::allocation), 0u);
}

// The first call sizes the bitset and candidate buffer to 100 and the beam to 32. The second asks
// for 10 and 40: only the beam is short, and it becomes exactly 40. The candidate buffer keeps its
// pointer, so it was not reallocated.
TEST(GraphScratch, GrowsOnlyWhatIsShortAndReplacesAShortBufferByAnExactOne) {
  graph_search_scratch scratch;
  ASSERT_EQ(graph_scratch_ensure_capacity(scratch, 100, 32), error::none);
  EXPECT_EQ(shape_of(scratch), (scratch_shape{100, 100, 32}));
  const candidate_entry* candidates = scratch.candidate_buffer.data();

  ASSERT_EQ(graph_scratch_ensure_capacity(scratch, 10, 40), error::none);
  EXPECT_EQ(shape_of(scratch), (scratch_shape{100, 100, 40}));
  EXPECT_EQ(scratch.candidate_buffer.data(), candidates);
  expect_buffers_match_capacities(scratch);
}

// live_blocks counts outstanding allocations; growth from empty adds three blocks: the bitset and
// the two buffers.
TEST(GraphScratch, ReleaseLeavesItEmptyAndMayBeRepeatedOrFollowedByGrowth) {
  const std::int64_t baseline = test::live_blocks();
  graph_search_scratch scratch;
  graph_scratch_release(scratch);  // empty: nothing to free
  EXPECT_EQ(test::live_blocks(), baseline);

  ASSERT_EQ(graph_scratch_ensure_capacity(scratch, 70, 5), error::none);
  EXPECT_EQ(test::live_blocks(), baseline + 3);
  // The second release finds nothing to free and must not double-free; live blocks return to the
  // baseline.
  graph_scratch_release(scratch);
  graph_scratch_release(scratch);
  EXPECT_EQ(shape_of(scratch), (scratch_shape{0, 0, 0}));
  expect_buffers_match_capacities(scratch);
  EXPECT_EQ(test::live_blocks(), baseline);

  // Growth after a release starts from empty and gives exact sizes.
  ASSERT_EQ(graph_scratch_ensure_capacity(scratch, 3, 2), error::none);
  EXPECT_EQ(shape_of(scratch), (scratch_shape{3, 3, 2}));
}

TEST(GraphScratch, FailedGrowthKeepsEarlierStepsAndEmptiesTheFailedBuffer) {
  test::fault_scope faults;
  const std::int64_t baseline = test::live_blocks();
  // From 10 bits and buffers of 10 and 8, growing to 100 and 32 takes three allocations:
  // the bitset, then the candidate buffer, then the beam buffer.
  const scratch_shape after_failure[] = {
      {10, 10, 8},    // the bitset: nothing changes
      {100, 0, 8},    // the candidate buffer: left empty, the beam not reached
      {100, 100, 0},  // the beam buffer: left empty
  };
  // Failing allocation n for n = 1 .. 3 hits each of the three growths; at n = 4 no allocation
  // fails, so the growth completes.
  for (std::uint64_t n = 1; n <= 4; ++n) {
    graph_search_scratch scratch;
    ASSERT_EQ(graph_scratch_ensure_capacity(scratch, 10, 8), error::none);
    // The nth allocation from here on fails; the reset to 0 comes before the checks so that the
    // regrowth below can allocate.
    test::fail_nth(fault::allocation, n);
    const error e = graph_scratch_ensure_capacity(scratch, 100, 32);
    const bool fired = test::fired(fault::allocation);
    test::fail_nth(fault::allocation, 0);
    if (n == 4) {
      EXPECT_FALSE(fired);
      EXPECT_EQ(e, error::none);
      EXPECT_EQ(shape_of(scratch), (scratch_shape{100, 100, 32}));
      continue;
    }
    SCOPED_TRACE(n);
    ASSERT_TRUE(fired);
    EXPECT_EQ(e, error::out_of_memory);
    // Growths before the failed one keep their new size, and the failed buffer is left empty
    // rather than at its old size.
    EXPECT_EQ(shape_of(scratch), after_failure[n - 1]);
    expect_buffers_match_capacities(scratch);
    // Still usable: it grows again and releases everything.
    ASSERT_EQ(graph_scratch_ensure_capacity(scratch, 100, 32), error::none);
    EXPECT_EQ(shape_of(scratch), (scratch_shape{100, 100, 32}));
    graph_scratch_release(scratch);
    // The baseline shows that the failed growth leaked nothing.
    EXPECT_EQ(test::live_blocks(), baseline);
  }
}

// The bitset and the candidate buffer for 64 are allocated (the two calls), then the beam size
// cannot be represented: the call fails before a third allocation and leaves the beam empty.
TEST(GraphScratch, UnrepresentableBeamFailsWithoutAllocating) {
  test::fault_scope faults;
  graph_search_scratch scratch;
  EXPECT_EQ(graph_scratch_ensure_capacity(scratch, 64, UINT64_MAX / 8), error::out_of_memory);
  EXPECT_EQ(shape_of(scratch), (scratch_shape{64, 64, 0}));
  EXPECT_EQ(test::calls(fault::allocation), 2u);
}

// Layer 0 alone is the base layer. Asking later for 2 or 3 layers leaves the snapshot unchanged,
// so the layer list never shrinks.
TEST(GraphLayers, EnsureLayerCountAppendsEmptyLayersWithOnlyTheFirstAsBase) {
  routing_graph graph;
  ASSERT_EQ(graph_ensure_layer_count(graph, 3), error::none);
  ASSERT_EQ(graph.layer_count(), 3u);
  const std::uint8_t expected_base[] = {1, 0, 0};
  for (std::uint64_t l = 0; l < 3; ++l) {
    EXPECT_EQ(graph.layers[l].is_base, expected_base[l]);
    EXPECT_TRUE(graph.layers[l].nodes.empty());
    EXPECT_TRUE(graph.layers[l].codes.empty());
    EXPECT_EQ(graph.layers[l].position_map.size(), 0u);
  }
  const test::graph_snapshot before = test::snapshot_of(graph);
  ASSERT_EQ(graph_ensure_layer_count(graph, 2), error::none);
  ASSERT_EQ(graph_ensure_layer_count(graph, 3), error::none);
  EXPECT_EQ(test::snapshot_of(graph), before);
}

TEST(GraphLayers, FailedLayerGrowthKeepsTheLayersAppendedBeforeIt) {
  test::fault_scope faults;
  routing_graph graph;
  // The layer list holds 2 after its first growth, so the third layer needs the second.
  test::fail_nth(fault::allocation, 2);
  EXPECT_EQ(graph_ensure_layer_count(graph, 3), error::out_of_memory);
  // The layer appended before the failed growth stays, with its base flag set correctly, and a
  // retry adds only the third layer.
  ASSERT_EQ(graph.layer_count(), 2u);
  EXPECT_EQ(graph.layers[0].is_base, 1);
  EXPECT_EQ(graph.layers[1].is_base, 0);
  ASSERT_EQ(graph_ensure_layer_count(graph, 3), error::none);
  EXPECT_EQ(graph.layers[2].is_base, 0);
}

// On an upper layer, positions follow append order. An absent slot gives 0, the same as slot 7's
// position, so 0 alone does not show that a slot is present. On the base layer, the position is
// the slot itself, even with no nodes.
TEST(GraphLayers, UpperLayerMapsSlotsToPositionsAndAbsentSlotsToZero) {
  routing_graph graph;
  ASSERT_EQ(graph_ensure_layer_count(graph, 2), error::none);
  graph_layer& upper = graph.layers[1];
  ASSERT_EQ(graph_layer_append_node(upper, node_of(7), code_of(7)), error::none);
  ASSERT_EQ(graph_layer_append_node(upper, node_of(3), code_of(3)), error::none);
  EXPECT_EQ(layer_position(upper, 7), 0u);
  EXPECT_EQ(layer_position(upper, 3), 1u);
  EXPECT_EQ(layer_position(upper, 5), 0u);
  EXPECT_EQ(layer_position(graph.layers[0], 5), 5u);  // a base layer without nodes too

  // The same slot again: both nodes stay, and the map gives the later position.
  ASSERT_EQ(graph_layer_append_node(upper, node_of(7), code_of(7)), error::none);
  // A repeated slot appends a second node. The map's entry for 7 is overwritten, not added, so the
  // map still holds two keys.
  EXPECT_EQ(upper.nodes.length(), 3u);
  EXPECT_EQ(upper.nodes[0].slot, 7u);
  EXPECT_EQ(layer_position(upper, 7), 2u);
  EXPECT_EQ(upper.position_map.size(), 2u);
}

// The append copies all max_degree neighbour entries, not only the first neighbor_count: entry
// max_degree - 1 is checked while the count is at most 4.
TEST(GraphLayers, AppendCopiesTheWholeNodeAndItsCodeInNodeOrder) {
  routing_graph graph;
  ASSERT_EQ(graph_ensure_layer_count(graph, 1), error::none);
  graph_layer& base = graph.layers[0];
  for (std::uint64_t slot = 0; slot < 5; ++slot) {
    graph_node node = node_of(slot);
    node.neighbor_count = static_cast<std::uint32_t>(slot);
    for (std::uint64_t i = 0; i < max_degree; ++i) node.neighbors[i] = 100 * slot + i;
    ASSERT_EQ(graph_layer_append_node(base, node, code_of(slot)), error::none);
  }
  ASSERT_EQ(base.nodes.length(), 5u);
  for (std::uint64_t p = 0; p < 5; ++p) {
    EXPECT_EQ(layer_position(base, p), p);
    EXPECT_EQ(base.nodes[p].neighbor_count, p);
    EXPECT_EQ(base.nodes[p].neighbors[max_degree - 1], 100 * p + max_degree - 1);
    const routing_code expected = test::code_with_run(p, 3);
    EXPECT_EQ(0, std::memcmp(&base.codes[p], &expected, sizeof expected));
  }
  // The base layer keeps no map.
  EXPECT_EQ(base.position_map.capacity(), 0u);
}

// Appends to a base and an upper layer of every length up to past several growths of the
// node, code and map storage, failing each allocation an append makes in turn.
TEST(GraphLayers, FailedAppendLeavesTheLayerAsItWas) {
  test::fault_scope faults;
  routing_graph graph;
  ASSERT_EQ(graph_ensure_layer_count(graph, 2), error::none);
  std::uint64_t failures_seen = 0;
  for (std::uint64_t length = 0; length < 30; ++length) {
    for (std::uint64_t l = 0; l < 2; ++l) {
      // Upper-layer slots fall by 7 from 1000, so they differ from the base slots and are never
      // equal to their own positions.
      const std::uint64_t slot = l == 0 ? length : 1000 - 7 * length;
      const test::graph_snapshot before = test::snapshot_of(graph);
      // Each allocation the append makes fails in turn; any failed append must leave the snapshot
      // unchanged. The length check after the loop shows that exactly one unfailed append took
      // place.
      test::for_each_failure_point(
          fault::allocation, [&] { (void)graph_layer_append_node(graph.layers[l], node_of(slot), code_of(slot)); },
          [&](std::uint64_t n, bool fired) {
            if (!fired) return;
            ++failures_seen;
            ASSERT_EQ(test::snapshot_of(graph), before) << "length " << length << ", call " << n;
          });
      ASSERT_EQ(graph.layers[l].nodes.length(), length + 1);
      EXPECT_EQ(layer_position(graph.layers[l], slot), length);
    }
  }
  // Over 30 lengths on two layers, node, code and map storage each grow several times, giving at
  // least 10 failure points.
  EXPECT_GE(failures_seen, 10u);  // growths of nodes, codes and the map were all reached
}

// Releasing a graph frees its insert scratch even with no layers, and keeps ef_construction.
TEST(GraphRelease, GraphWithoutLayersReleasesOnlyItsScratch) {
  const std::int64_t baseline = test::live_blocks();
  routing_graph graph;
  graph.ef_construction = 32;
  ASSERT_EQ(graph_scratch_ensure_capacity(graph.insert_scratch, 10, 32), error::none);
  graph_release(graph);
  EXPECT_EQ(test::live_blocks(), baseline);
  EXPECT_EQ(shape_of(graph.insert_scratch), (scratch_shape{0, 0, 0}));
  EXPECT_EQ(graph.layer_count(), 0u);
  EXPECT_EQ(graph.ef_construction, 32u);
}

// Three layers of 20 nodes plus scratch: after the release, the layer list's own capacity is 0 and
// every block is freed.
TEST(GraphRelease, ReleasesEveryLayerAndTheLayerList) {
  const std::int64_t baseline = test::live_blocks();
  routing_graph graph;
  ASSERT_EQ(graph_ensure_layer_count(graph, 3), error::none);
  for (std::uint64_t l = 0; l < 3; ++l) {
    for (std::uint64_t slot = 0; slot < 20; ++slot) {
      ASSERT_EQ(graph_layer_append_node(graph.layers[l], node_of(slot), code_of(slot)), error::none);
    }
  }
  ASSERT_EQ(graph_scratch_ensure_capacity(graph.insert_scratch, 20, 32), error::none);
  graph_release(graph);
  EXPECT_EQ(graph.layer_count(), 0u);
  EXPECT_EQ(graph.layers.capacity(), 0u);
  EXPECT_EQ(test::live_blocks(), baseline);
}

}  // namespace
}  // namespace nembra
