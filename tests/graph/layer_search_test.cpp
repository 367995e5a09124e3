// Layer searches: the Hamming distance, the heap rules that fix the order of ties, the stable
// sort, and the greedy and beam searches on hand-built layers whose results are known exactly.
#include "code_fixtures.h"
#include "fault_injection.h"
#include "graph/graph_storage.h"
#include "graph/layer_search.h"
#include "reference/hamming_distance_reference.h"
#include <algorithm>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace nembra {
namespace {

using test::fault;

// (slot, distance) pairs, for readable expectations.
using entries = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

entries entries_of(const candidate_entry* first, std::uint64_t length) {
  entries out;
  for (std::uint64_t i = 0; i < length; ++i) out.emplace_back(first[i].slot, first[i].distance);
  return out;
}

entries entries_of(candidate_span span) { return entries_of(span.entries, span.length); }

TEST(HammingDistance, FastFormEqualsThePlainCount) {
  std::mt19937_64 random(11);
  std::vector<std::pair<routing_code, routing_code>> pairs;
  const routing_code zero{};
  const routing_code ones = test::code_with_run(0, routing_bits);
  pairs.emplace_back(zero, zero);
  pairs.emplace_back(zero, ones);
  pairs.emplace_back(ones, ones);
  for (std::uint64_t bit = 0; bit < routing_bits; ++bit) {
    pairs.emplace_back(zero, test::code_with_bits({bit}));
    pairs.emplace_back(ones, test::code_with_bits({bit}));
  }
  for (int i = 0; i < 2000; ++i) {
    const routing_code a = test::random_code(random);
    pairs.emplace_back(a, i % 2 ? test::random_code(random) : test::noisy_copy(a, 0.01, random));
  }
  for (const auto& [a, b] : pairs) {
    ASSERT_EQ(hamming_distance(a, b), hamming_distance_reference(a, b));
  }
  EXPECT_EQ(hamming_distance(zero, ones), routing_bits);
  EXPECT_EQ(hamming_distance(test::code_with_run(3, 9), test::code_with_run(5, 9)), 4u);
}

// Pushes, then pops everything: the order of pops shows how ties were kept.
TEST(CandidateHeap, PopsByDistanceKeepingTiesWhereTheHeapRulesPutThem) {
  struct example {
    const char* what;
    entries pushed;
    std::vector<std::uint64_t> popped_slots;
  };
  const example examples[] = {
      // After popping 1, the last entry 4 moves to the root and stays above its equal
      // children, and 3 then stays above 2.
      {"a node stays above equal children", {{1, 1}, {2, 5}, {3, 5}, {4, 5}}, {1, 4, 3, 2}},
      // After popping 1, entry 4 (9) sinks; of the equal children 2 and 3 the left one rises.
      {"left child wins over an equal right", {{1, 0}, {2, 3}, {3, 3}, {4, 9}}, {1, 2, 3, 4}},
      // An entry rises only past strictly larger parents.
      {"push stops below an equal parent", {{1, 4}, {2, 4}, {3, 2}, {4, 2}}, {3, 4, 1, 2}},
  };
  for (const example& e : examples) {
    SCOPED_TRACE(e.what);
    candidate_entry heap[8];
    std::uint64_t length = 0;
    for (const auto& [slot, distance] : e.pushed)
      candidate_heap_push(heap, length, {slot, distance});
    std::vector<std::uint64_t> popped;
    while (length > 0) popped.push_back(candidate_heap_pop_min(heap, length).slot);
    EXPECT_EQ(popped, e.popped_slots);
  }
}

TEST(BeamHeap, ReplaceMaxResiftsTheLastEntryThenPushesTheNewOne) {
  // Full beam 9, 5, 5: the last entry (3) moves to the root and stays above its equal child,
  // then the new entry is written last. Putting it at the root would give 4, 2, 3 instead.
  candidate_entry beam[3];
  std::uint64_t length = 0;
  for (const auto& [slot, distance] : entries{{1, 9}, {2, 5}, {3, 5}}) {
    beam_heap_push(beam, length, {slot, distance});
  }
  ASSERT_EQ(entries_of(beam, 3), (entries{{1, 9}, {2, 5}, {3, 5}}));
  beam_heap_replace_max(beam, 3, {4, 5});
  EXPECT_EQ(entries_of(beam, 3), (entries{{3, 5}, {2, 5}, {4, 5}}));

  // The new entry rises past a strictly smaller parent.
  candidate_entry rising[3] = {{1, 9}, {2, 2}, {3, 3}};
  beam_heap_replace_max(rising, 3, {4, 5});
  EXPECT_EQ(entries_of(rising, 3), (entries{{4, 5}, {2, 2}, {3, 3}}));

  // A beam of one: the new entry replaces the only one.
  candidate_entry single[1] = {{7, 8}};
  beam_heap_replace_max(single, 1, {9, 2});
  EXPECT_EQ(entries_of(single, 1), (entries{{9, 2}}));
}

TEST(SortCandidates, EqualsAStableSortAtEveryLengthAndAllocatesNothing) {
  test::fault_scope faults;
  std::mt19937_64 random(5);
  std::vector<std::uint64_t> lengths;
  for (std::uint64_t n = 0; n <= 130; ++n) lengths.push_back(n);
  for (std::uint64_t n : {255, 256, 257, 1000, 4099}) lengths.push_back(n);
  for (std::uint64_t n : lengths) {
    for (std::uint32_t range : {1u, 3u, 40u, 5000u}) {
      // Ascending, descending and random orders of a few distinct distances, and two to five
      // ascending runs one after the other (a full list's neighbours and the new slot); the
      // slot records the original place, so any reordering of equals shows.
      for (int shape = 0; shape < 4; ++shape) {
        std::vector<candidate_entry> values(n);
        for (std::uint64_t i = 0; i < n; ++i) {
          const std::uint32_t d = static_cast<std::uint32_t>(random() % range);
          values[i] = {i, shape == 0 ? d : shape == 1 ? range - 1 - d : d};
        }
        if (shape < 2) {
          std::sort(values.begin(), values.end(), [&](const auto& x, const auto& y) {
            return shape == 0 ? x.distance < y.distance : x.distance > y.distance;
          });
          for (std::uint64_t i = 0; i < n; ++i) values[i].slot = i;
        }
        if (shape == 3) {
          const std::uint64_t runs = 2 + n % 4;
          for (std::uint64_t r = 0; r < runs; ++r) {
            std::sort(values.begin() + n * r / runs, values.begin() + n * (r + 1) / runs,
                      [](const auto& x, const auto& y) { return x.distance < y.distance; });
          }
          for (std::uint64_t i = 0; i < n; ++i) values[i].slot = i;
        }
        std::vector<candidate_entry> expected = values;
        std::stable_sort(expected.begin(), expected.end(),
                         [](const auto& x, const auto& y) { return x.distance < y.distance; });
        sort_candidates_by_distance(values.data(), n);
        ASSERT_EQ(entries_of(values.data(), n), entries_of(expected.data(), n))
            << "length " << n << ", range " << range << ", shape " << shape;
      }
    }
  }
  EXPECT_EQ(test::calls(fault::allocation), 0u);
}

// One node of a hand-built layer: its distance to the zero query code and its neighbours, both
// by index into the fixture.
struct example_node {
  std::uint32_t distance;
  std::vector<std::uint64_t> neighbors;
};

// A layer built from example nodes. Node i gets the code with bits 10i .. 10i + distance - 1,
// so its distance to the zero code is as listed. On the base layer node i is slot i; on an
// upper layer it is slot 1000 - 7i and the nodes are appended last to first, so positions and
// slots differ.
struct example_layer {
  graph_layer layer;
  graph_search_scratch scratch;
  std::vector<std::uint64_t> slot_of;

  example_layer(const std::vector<example_node>& nodes, bool upper, std::uint64_t ef) {
    layer.is_base = upper ? 0 : 1;
    for (std::uint64_t i = 0; i < nodes.size(); ++i) slot_of.push_back(upper ? 1000 - 7 * i : i);
    for (std::uint64_t k = 0; k < nodes.size(); ++k) {
      const std::uint64_t i = upper ? nodes.size() - 1 - k : k;
      graph_node node{};
      node.slot = slot_of[i];
      for (std::uint64_t neighbor : nodes[i].neighbors) {
        node.neighbors[node.neighbor_count++] = slot_of[neighbor];
      }
      EXPECT_EQ(graph_layer_append_node(layer, node, test::code_with_run(10 * i, nodes[i].distance)),
                error::none);
    }
    EXPECT_EQ(graph_scratch_ensure_capacity(scratch, slot_of.front() + nodes.size() + 1, ef),
              error::none);
  }

  entries beam(std::uint64_t entry, std::uint64_t ef) {
    return entries_of(beam_search_layer(layer, routing_code{}, slot_of[entry], ef, scratch));
  }

  std::uint64_t greedy(std::uint64_t entry) {
    return greedy_search_layer(layer, routing_code{}, slot_of[entry]);
  }

  // Expected (index, distance) pairs in slot terms.
  entries slots(const entries& by_index) {
    entries out;
    for (const auto& [i, d] : by_index) out.emplace_back(slot_of[i], d);
    return out;
  }
};

// Entry 0 at distance 9 lists 1, 2, 3, 4; slot 1 lists 5 and slot 2 lists 6.
const std::vector<example_node> seven_nodes = {
    {9, {1, 2, 3, 4}}, {5, {5}}, {5, {6}}, {7, {}}, {5, {}}, {5, {}}, {3, {}},
};

TEST(BeamSearchLayer, SevenNodeExampleGivesTheListedBeamsTiesIncluded) {
  struct example {
    std::uint64_t ef;
    entries expected;
  };
  const entries everything = {{6, 3}, {2, 5}, {1, 5}, {4, 5}, {5, 5}, {3, 7}, {0, 9}};
  const example examples[] = {
      // Slot 2 is turned down at 5 (not below 5), so slot 6 is never reached.
      {1, {{1, 5}}},
      {2, {{6, 3}, {2, 5}}},
      // Slot 2 enters and is displaced by 6; 5 is not taken at the beam's largest; the search
      // stops when 3 (at 7) is popped.
      {3, {{6, 3}, {4, 5}, {1, 5}}},
      // Equal distances in the order of the beam's heap array, not the order found.
      {7, everything},
      {8, everything},
      {100, everything},
  };
  test::fault_scope faults;
  for (bool upper : {false, true}) {
    example_layer fixture(seven_nodes, upper, 100);
    test::clear_faults();
    for (const example& e : examples) {
      SCOPED_TRACE(testing::Message() << (upper ? "upper" : "base") << " layer, ef " << e.ef);
      EXPECT_EQ(fixture.beam(0, e.ef), fixture.slots(e.expected));
    }
    EXPECT_EQ(test::calls(fault::allocation), 0u);
  }
}

TEST(GreedySearchLayer, MovesToTheFirstStrictlyNearestNeighbourOfEachPass) {
  struct example {
    const char* what;
    std::vector<example_node> nodes;
    std::uint64_t entry, expected;
  };
  const example examples[] = {
      // 1, 2 and 4 tie at 5: the first in list order wins, and its neighbour 5 (also 5) is
      // not strictly nearer.
      {"seven-node example", seven_nodes, 0, 1},
      // At 9 with neighbours at 6, 4 and 5: the scan goes on after 6 and ends on 4.
      {"improvement within a pass", {{9, {1, 2, 3}}, {6, {}}, {4, {}}, {5, {}}}, 0, 2},
      // Several passes, through a neighbour list that leads back to a farther node.
      {"walk over passes", {{9, {1}}, {6, {0, 2}}, {4, {1, 3}}, {2, {2}}}, 0, 3},
      {"entry without neighbours", seven_nodes, 3, 3},
  };
  test::fault_scope faults;
  for (bool upper : {false, true}) {
    for (const example& e : examples) {
      SCOPED_TRACE(testing::Message() << (upper ? "upper" : "base") << " layer, " << e.what);
      example_layer fixture(e.nodes, upper, 1);
      test::clear_faults();
      EXPECT_EQ(fixture.greedy(e.entry), fixture.slot_of[e.expected]);
      EXPECT_EQ(test::calls(fault::allocation), 0u);
    }
  }
}

TEST(BeamSearchLayer, EntryWithoutNeighboursGivesABeamOfItselfAlone) {
  for (bool upper : {false, true}) {
    example_layer fixture(seven_nodes, upper, 4);
    EXPECT_EQ(fixture.beam(3, 4), fixture.slots({{3, 7}}));
  }
  example_layer lone({{12, {}}}, false, 1);
  EXPECT_EQ(lone.beam(0, 1), lone.slots({{0, 12}}));
}

// Random layers with random neighbour lists (cycles, dead ends, unreachable nodes).
TEST(BeamSearchLayer, WideBeamReturnsEveryReachableSlotOnceAndRepeatsItself) {
  std::mt19937_64 random(21);
  for (int round = 0; round < 40; ++round) {
    const std::uint64_t n = 1 + random() % 80;
    graph_layer layer;
    layer.is_base = 1;
    std::vector<routing_code> codes;
    for (std::uint64_t slot = 0; slot < n; ++slot) {
      graph_node node{};
      node.slot = slot;
      const routing_code code = test::random_code(random);
      node.neighbor_count = static_cast<std::uint32_t>(random() % 5);
      for (std::uint32_t i = 0; i < node.neighbor_count; ++i) node.neighbors[i] = random() % n;
      ASSERT_EQ(graph_layer_append_node(layer, node, code), error::none);
      codes.push_back(code);
    }
    const routing_code query = test::random_code(random);
    const std::uint64_t entry = random() % n;
    std::set<std::uint64_t> reachable = {entry};
    for (std::vector<std::uint64_t> open = {entry}; !open.empty();) {
      const graph_node& node = layer.nodes[open.back()];
      open.pop_back();
      for (std::uint32_t i = 0; i < node.neighbor_count; ++i) {
        if (reachable.insert(node.neighbors[i]).second) open.push_back(node.neighbors[i]);
      }
    }

    graph_search_scratch scratch;
    const std::uint64_t ef = reachable.size() + random() % 3;
    ASSERT_EQ(graph_scratch_ensure_capacity(scratch, n, ef), error::none);
    const entries first = entries_of(beam_search_layer(layer, query, entry, ef, scratch));
    ASSERT_EQ(first.size(), reachable.size());
    std::set<std::uint64_t> returned;
    for (std::uint64_t i = 0; i < first.size(); ++i) {
      const auto& [slot, distance] = first[i];
      returned.insert(slot);
      EXPECT_EQ(distance, hamming_distance_reference(query, codes[slot]));
      if (i > 0) {
        EXPECT_LE(first[i - 1].second, distance);
      }
    }
    EXPECT_EQ(returned, reachable);
    EXPECT_EQ(entries_of(beam_search_layer(layer, query, entry, ef, scratch)), first);

    // The greedy walk ends no farther than it began, at a node without a strictly nearer
    // neighbour.
    const std::uint64_t stop = greedy_search_layer(layer, query, entry);
    const std::uint32_t stop_distance = hamming_distance(query, codes[stop]);
    EXPECT_LE(stop_distance, hamming_distance(query, codes[entry]));
    for (std::uint32_t i = 0; i < layer.nodes[stop].neighbor_count; ++i) {
      EXPECT_GE(hamming_distance(query, codes[layer.nodes[stop].neighbors[i]]), stop_distance);
    }
  }
}

}  // namespace
}  // namespace nembra
