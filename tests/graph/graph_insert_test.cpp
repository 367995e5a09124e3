// Graph insertion: neighbour selection and back-links on hand-built layers, the shape of the
// graph after the insertions that make and extend layers, all-or-nothing failure at every
// growth point, the invariants after thousands of insertions, and a navigable result.
#include "graph/graph_insert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "code_fixtures.h"
#include "fault_injection.h"
#include "graph/graph_storage.h"
#include "graph/layer_search.h"
#include "graph_invariants.h"
#include "graph_snapshot.h"
#include "index/index_record.h"

namespace nembra {
namespace {

using test::fault;
using slots = std::vector<std::uint64_t>;

// An upper layer holding the given slots with the given codes, in that order (so positions
// and slots differ and every code is found through the position map).
graph_layer upper_layer(const std::vector<std::pair<std::uint64_t, routing_code>>& nodes) {
  graph_layer layer;
  for (const auto& [slot, code] : nodes) {
    graph_node node{};
    node.slot = slot;
    EXPECT_EQ(graph_layer_append_node(layer, node, code), error::none);
  }
  return layer;
}

slots select(const graph_layer& layer, const std::vector<candidate_entry>& candidates) {
  std::uint64_t out[max_degree];
  const std::uint64_t k = select_neighbors(layer, candidates.data(), candidates.size(), out);
  return slots(out, out + k);
}

slots neighbors_of(const graph_layer& layer, std::uint64_t slot) {
  const graph_node& node = layer.nodes[layer_position(layer, slot)];
  return slots(node.neighbors, node.neighbors + node.neighbor_count);
}

// Slot 100 + i with bits 4i .. 4i + 3: every two codes differ in 8 bits.
routing_code spread_code(std::uint64_t i) { return test::code_with_run(4 * i, 4); }

TEST(SelectNeighbors, WorkedExamples) {
  // a, b and c at distances 2, 4 and 5 from the node; a to b 2, a to c 5, b to c 7.
  const routing_code a = test::code_with_bits({0, 1});
  const routing_code b = test::code_with_bits({0, 1, 2, 3});
  const routing_code c = test::code_with_bits({0, 10, 11, 12, 13});
  ASSERT_EQ(hamming_distance(a, b), 2u);
  ASSERT_EQ(hamming_distance(a, c), 5u);
  ASSERT_EQ(hamming_distance(b, c), 7u);
  const graph_layer abc = upper_layer({{30, c}, {10, a}, {20, b}});
  // b is turned down (2 < 4), c is not (5 is not below 5), and the fill pass adds b.
  EXPECT_EQ(select(abc, {{10, 2}, {20, 4}, {30, 5}}), (slots{10, 30, 20}));
  EXPECT_EQ(select(abc, {}), slots{});

  // 7 has the code of 5: turned down even at distance 0, back in the fill pass; the repeated
  // 5 is never added twice.
  const graph_layer twins = upper_layer({{5, a}, {7, a}, {9, c}});
  EXPECT_EQ(select(twins, {{5, 0}, {7, 0}, {5, 0}, {9, 3}}), (slots{5, 9, 7}));
}

TEST(SelectNeighbors, StopsAtThirtyTwo) {
  std::vector<std::pair<std::uint64_t, routing_code>> spread, same;
  std::vector<candidate_entry> candidates;
  for (std::uint64_t i = 0; i < 40; ++i) {
    spread.emplace_back(100 + i, spread_code(i));
    same.emplace_back(100 + i, spread_code(0));
    candidates.push_back({100 + i, 4});
  }
  slots first_32;
  for (std::uint64_t i = 0; i < 32; ++i) first_32.push_back(100 + i);
  // No chosen code is nearer than 8 to another: pass 1 takes the first 32 and returns.
  EXPECT_EQ(select(upper_layer(spread), candidates), first_32);
  // All codes equal: pass 1 takes only the first, the fill pass the next 31 in order.
  EXPECT_EQ(select(upper_layer(same), candidates), first_32);
}

// Node 500 (the zero code) and its neighbours 100 + i, i < 32, each at distance 4 or more and
// never nearer to one another than to it unless their codes are equal.
struct back_link_case {
  const char* what;
  std::uint64_t listed;         // neighbours already listed: 100 .. 100 + listed - 1
  bool equal_codes;             // every listed neighbour has the code of neighbour 100
  std::uint64_t last_distance;  // distance of neighbour 131 (4 otherwise)
  std::uint64_t new_distance;   // distance of the new slot 200
  slots expected;
};

slots range(std::uint64_t first, std::uint64_t count) {
  slots out;
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(first + i);
  return out;
}

slots concat(slots a, const slots& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<back_link_case> back_link_cases() {
  return {
      {"31 listed: appended as the 32nd", 31, false, 4, 4, concat(range(100, 31), {200})},
      // Sorted: 100..130 (4), 200 (4, after the old ones it ties with), 131 (6); all 33 pass
      // the diversity test, so the farthest, 131, is left out.
      {"new slot ties: placed after the old ones", 32, false, 6, 4, concat(range(100, 31), {200})},
      {"new slot farthest: left out", 32, false, 6, 6, range(100, 32)},
      // 101..131 share 100's code: pass 1 keeps 100 and the new slot, the fill pass 101..130.
      {"diversity first, then fill", 32, true, 4, 7, concat({100, 200}, range(101, 30))},
  };
}

routing_code back_link_new_code(const back_link_case& c) {
  return test::code_with_run(8 * 33, c.new_distance);
}

// The case's upper layer: node 500 listing its neighbours, and the new slot 200 when asked.
graph_layer back_link_layer(const back_link_case& c, bool with_new_slot) {
  std::vector<std::pair<std::uint64_t, routing_code>> nodes = {{500, routing_code{}}};
  for (std::uint64_t i = 0; i < c.listed; ++i) {
    const std::uint64_t distance = i == 31 ? c.last_distance : 4;
    nodes.emplace_back(100 + i, c.equal_codes ? test::code_with_run(0, 4)
                                              : test::code_with_run(8 * i, distance));
  }
  if (with_new_slot) nodes.emplace_back(200, back_link_new_code(c));
  graph_layer layer = upper_layer(nodes);
  graph_node& node = layer.nodes[0];
  for (std::uint64_t i = 0; i < c.listed; ++i) node.neighbors[node.neighbor_count++] = 100 + i;
  return layer;
}

TEST(AddBackLink, AppendsBelowThirtyTwoAndChoosesAnewWhenFull) {
  for (const back_link_case& c : back_link_cases()) {
    SCOPED_TRACE(c.what);
    graph_layer layer = back_link_layer(c, true);
    add_back_link(layer, 500, 200);
    EXPECT_EQ(neighbors_of(layer, 500), c.expected);
    EXPECT_TRUE(neighbors_of(layer, 200).empty());  // the new slot's own list is not touched
  }
}

// A base layer of slots 0 .. codes.size() - 1, each linked by graph_insert at level 0.
struct base_layer_graph {
  routing_graph graph;

  explicit base_layer_graph(const std::vector<routing_code>& codes) {
    graph.ef_construction = 32;
    for (std::uint64_t slot = 0; slot < codes.size(); ++slot) {
      EXPECT_EQ(graph_insert(graph, slot, codes[slot], 0), error::none);
    }
  }

  graph_layer& base() { return graph.layers[0]; }

  void append(std::uint64_t slot, const routing_code& code) {
    ASSERT_EQ(graph_layer_append_node(base(), new_graph_node(slot), code), error::none);
  }
};

// Codes around three centres, a seventh of them exact copies of earlier ones: neighbour lists
// fill up, Hamming distances tie and equal codes turn one another down.
std::vector<routing_code> clustered_codes(std::uint64_t count, std::mt19937_64& random) {
  std::vector<routing_code> centres, codes;
  for (int i = 0; i < 3; ++i) centres.push_back(test::random_code(random));
  for (std::uint64_t i = 0; i < count; ++i) {
    codes.push_back(i % 7 == 6 ? codes[random() % i]
                               : test::noisy_copy(centres[random() % 3], 0.05, random));
  }
  return codes;
}

TEST(AddBackLink, ReselectionFromTheGivenNewCodeEqualsTheLinkOnALayerThatHoldsTheNewNode) {
  std::mt19937_64 random(31);
  const std::vector<routing_code> codes = clustered_codes(501, random);
  const std::uint64_t new_slot = 500;
  base_layer_graph g({codes.begin(), codes.begin() + new_slot});

  // Every full list chosen anew while the new slot is not on the layer yet.
  std::map<std::uint64_t, slots> ahead;
  for (const graph_node& node : g.base().nodes) {
    if (node.neighbor_count < max_degree) continue;
    std::uint64_t out[max_degree];
    const std::uint64_t k = reselect_full_list(g.base(), node, new_slot, codes[new_slot], out);
    ahead[node.slot] = slots(out, out + k);
  }
  ASSERT_GE(ahead.size(), 100u);

  // Each back-link changes only its own node's list, which no other reselection reads.
  g.append(new_slot, codes[new_slot]);
  std::uint64_t kept = 0;
  for (const auto& [slot, list] : ahead) {
    add_back_link(g.base(), slot, new_slot);
    ASSERT_EQ(neighbors_of(g.base(), slot), list) << "node " << slot;
    kept += std::count(list.begin(), list.end(), new_slot);
  }
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, ahead.size());
}

TEST(AddBackLink, ReselectionThatTrustsTheListsLastChoiceEqualsOneThatTestsEveryCandidate) {
  // Two equal base layers take the same back-links; on the second, every node forgets before
  // each back-link what its list's last selection decided, so every candidate is tested
  // again. Some lists start with two repeated slots: their reselections keep fewer than 32
  // slots, and the appends that follow must make the list's last choice unknown again.
  std::mt19937_64 random(43);
  const std::vector<routing_code> codes = clustered_codes(300, random);
  base_layer_graph trusting({codes.begin(), codes.end()});
  base_layer_graph testing({codes.begin(), codes.end()});
  for (base_layer_graph* g : {&trusting, &testing}) {
    for (std::uint64_t p = 0; p < 300; p += 10) {
      graph_node& node = g->base().nodes[p];
      ASSERT_EQ(node.neighbor_count, max_degree);
      node.neighbors[5] = node.neighbors[4];
      node.neighbors[9] = node.neighbors[8];
      node.diverse_count = 0;  // no longer what a selection chose
    }
  }
  for (int i = 0; i < 4000; ++i) {
    // Back-links to a few nodes only, so that lists are chosen again and again: from near
    // slots, or from the nearest slot the list lacks, which a full test always takes first.
    const std::uint64_t neighbor = 10 * (random() % 6) + (i % 3 == 0 ? 0 : 1);
    const slots listed = neighbors_of(testing.base(), neighbor);
    std::uint64_t new_slot = neighbor;
    for (std::uint64_t tries = 0; tries < (i % 2 == 0 ? 300 : 8); ++tries) {
      const std::uint64_t other = i % 2 == 0 ? tries : random() % 300;
      if (other != neighbor && std::count(listed.begin(), listed.end(), other) == 0 &&
          (new_slot == neighbor || hamming_distance(codes[other], codes[neighbor]) <
                                       hamming_distance(codes[new_slot], codes[neighbor]))) {
        new_slot = other;
      }
    }
    if (new_slot == neighbor) continue;
    add_back_link(trusting.base(), neighbor, new_slot);
    testing.base().nodes[neighbor].diverse_count = 0;
    add_back_link(testing.base(), neighbor, new_slot);
    ASSERT_EQ(neighbors_of(trusting.base(), neighbor), neighbors_of(testing.base(), neighbor))
        << "back-link " << i << " to " << neighbor;
  }
}

TEST(AddBackLink, AnAppendMakesTheListsLastChoiceUnknown) {
  // Node 0 (the zero code) lists slots 1 .. 30 and slots 1 and 2 again. Slot k has its own run
  // of bits, so no two codes are nearer to each other than to node 0 and every distinct slot
  // is taken: a back-link from slot 31 keeps the 31 distinct slots; one from slot 32, nearest
  // of all, is appended; one from slot 33, farthest of all, then chooses from all again: slot
  // 32 first and slot 33 not at all (a choice that trusted the list's earlier one would count
  // slot 32 turned down and take slot 33).
  graph_layer layer;
  layer.is_base = 1;
  std::uint64_t first_bit = 0;
  for (std::uint64_t slot = 0; slot <= 33; ++slot) {
    const std::uint64_t length = slot == 0 ? 0 : slot == 32 ? 3 : slot == 33 ? 12 : 6 + slot % 4;
    ASSERT_EQ(graph_layer_append_node(layer, new_graph_node(slot),
                                      test::code_with_run(first_bit, length)),
              error::none);
    first_bit += length;
  }
  ASSERT_LE(first_bit, routing_bits);
  graph_node& node = layer.nodes[0];
  for (std::uint32_t slot = 1; slot <= 30; ++slot) node.neighbors[node.neighbor_count++] = slot;
  node.neighbors[node.neighbor_count++] = 1;
  node.neighbors[node.neighbor_count++] = 2;

  add_back_link(layer, 0, 31);
  ASSERT_EQ(node.neighbor_count, 31u);
  add_back_link(layer, 0, 32);
  ASSERT_EQ(node.neighbor_count, max_degree);
  add_back_link(layer, 0, 33);
  const slots chosen = neighbors_of(layer, 0);
  ASSERT_EQ(chosen.size(), max_degree);
  EXPECT_EQ(chosen[0], 32u);
  EXPECT_EQ(std::count(chosen.begin(), chosen.end(), 33u), 0);
}

TEST(BackLinkQueue, MakesEveryBackLinkInOrderAsAddBackLinkDoes) {
  // Two equal graphs of two layers; back-links between near nodes of a layer, a neighbour
  // often linked twice running, and across the layers.
  std::mt19937_64 random(41);
  const std::vector<routing_code> codes = clustered_codes(400, random);
  auto build = [&](routing_graph& graph) {
    graph.ef_construction = 32;
    for (std::uint64_t slot = 0; slot < codes.size(); ++slot) {
      ASSERT_EQ(graph_insert(graph, slot, codes[slot], slot % 9 == 0 ? 1 : 0), error::none);
    }
    // Every list is full by now; a third of them lose their tail, so that appends, whose order
    // always shows, come before the lists fill again.
    for (graph_layer& layer : graph.layers) {
      for (std::uint64_t p = 0; p < layer.nodes.length(); p += 3) layer.nodes[p].neighbor_count = 30;
    }
  };
  struct link {
    std::uint64_t layer, neighbor, new_slot;
  };
  std::vector<link> links;
  for (int i = 0; i < 300; ++i) {
    // Layer 1 holds the slots that are multiples of 9.
    const std::uint64_t layer = i % 5 == 4 ? 1 : 0;
    const std::uint64_t step = layer == 1 ? 9 : 1;
    const std::uint64_t count = layer == 1 ? 45 : 400;
    const bool again = i % 2 == 1 && links.back().layer == layer;
    const std::uint64_t neighbor = again ? links.back().neighbor : step * (random() % count);
    // The nearest of a few other slots, so that a full list often takes it in and the order
    // of two back-links to one node shows.
    std::uint64_t new_slot = neighbor;
    for (int tries = 0; tries < 12; ++tries) {
      const std::uint64_t other = step * (random() % count);
      if (other != neighbor &&
          (new_slot == neighbor || hamming_distance(codes[other], codes[neighbor]) <
                                       hamming_distance(codes[new_slot], codes[neighbor]))) {
        new_slot = other;
      }
    }
    links.push_back({layer, neighbor, new_slot});
  }
  for (std::uint64_t length : {0, 1, 2, 3, 4, 7, 300}) {
    SCOPED_TRACE(length);
    routing_graph one_by_one, queued;
    build(one_by_one);
    build(queued);
    for (std::uint64_t i = 0; i < length; ++i) {
      add_back_link(one_by_one.layers[links[i].layer], links[i].neighbor, links[i].new_slot);
    }
    {
      back_link_queue queue;
      for (std::uint64_t i = 0; i < length; ++i) {
        queue.push(queued.layers[links[i].layer], links[i].neighbor, links[i].new_slot);
      }
      if (length == 7) queue.flush();  // flushed once here, again (idly) when it goes
    }
    ASSERT_EQ(test::snapshot_of(queued), test::snapshot_of(one_by_one));
  }
}

// A graph with ef_construction 32 and slots 0 .. levels.size() - 1 inserted at the given levels,
// with codes drawn from a fixed seed.
struct graph_fixture {
  routing_graph graph;
  std::vector<routing_code> codes;

  explicit graph_fixture(const slots& levels, std::uint64_t seed = 3) {
    graph.ef_construction = 32;
    std::mt19937_64 random(seed);
    for (std::uint64_t slot = 0; slot < levels.size(); ++slot) {
      codes.push_back(test::random_code(random));
      EXPECT_EQ(graph_insert(graph, slot, codes.back(), levels[slot]), error::none);
    }
    codes.push_back(test::random_code(random));  // the code of the next slot
  }

  error insert_next(std::uint64_t level) {
    return graph_insert(graph, graph.node_count, codes[graph.node_count], level);
  }

  slots layer_slots(std::uint64_t l) const {
    slots out;
    for (const graph_node& node : graph.layers[l].nodes) out.push_back(node.slot);
    return out;
  }

  // The graph's counts and entry point, and every invariant.
  void expect_graph(std::uint64_t layer_count, std::uint64_t entry_point,
                    std::uint64_t node_count) const {
    ASSERT_EQ(graph.layer_count(), layer_count);
    EXPECT_EQ(graph.entry_point, entry_point);
    EXPECT_EQ(graph.node_count, node_count);
    EXPECT_EQ(test::first_broken_invariant(graph), "");
  }
};

TEST(GraphInsert, FirstInsertionMakesItsLayersAndTheEntryPoint) {
  graph_fixture f({3});
  ASSERT_NO_FATAL_FAILURE(f.expect_graph(4, 0, 1));
  for (std::uint64_t l = 0; l < 4; ++l) {
    EXPECT_EQ(f.layer_slots(l), slots{0});
    EXPECT_TRUE(neighbors_of(f.graph.layers[l], 0).empty());
  }
}

TEST(GraphInsert, SecondInsertionBelowTheTopLinksBothWays) {
  graph_fixture f({3});
  ASSERT_EQ(f.insert_next(0), error::none);
  ASSERT_NO_FATAL_FAILURE(f.expect_graph(4, 0, 2));
  for (std::uint64_t l = 1; l < 4; ++l) EXPECT_EQ(f.layer_slots(l), slots{0});
  EXPECT_EQ(f.layer_slots(0), (slots{0, 1}));
  EXPECT_EQ(neighbors_of(f.graph.layers[0], 1), slots{0});
  EXPECT_EQ(neighbors_of(f.graph.layers[0], 0), slots{1});
}

TEST(GraphInsert, InsertionAboveTheTopMakesNewLayersAndTheNewEntryPoint) {
  graph_fixture f({2, 0, 1});
  ASSERT_EQ(f.insert_next(5), error::none);
  ASSERT_NO_FATAL_FAILURE(f.expect_graph(6, 3, 4));
  // Linked on the layers it shares with the graph, alone on the new ones.
  EXPECT_EQ(neighbors_of(f.graph.layers[2], 3), slots{0});
  const slots on_layer_1 = neighbors_of(f.graph.layers[1], 3);
  EXPECT_EQ(std::set<std::uint64_t>(on_layer_1.begin(), on_layer_1.end()),
            (std::set<std::uint64_t>{0, 2}));
  EXPECT_EQ(neighbors_of(f.graph.layers[0], 3).size(), 3u);
  for (std::uint64_t l = 3; l < 6; ++l) {
    EXPECT_EQ(f.layer_slots(l), slots{3});
    EXPECT_TRUE(neighbors_of(f.graph.layers[l], 3).empty());
  }
}

TEST(GraphInsert, InsertionAtTheTopKeepsTheLayersAndTheEntryPoint) {
  graph_fixture f({2, 0});
  ASSERT_EQ(f.insert_next(2), error::none);
  ASSERT_NO_FATAL_FAILURE(f.expect_graph(3, 0, 3));
  EXPECT_EQ(f.layer_slots(2), (slots{0, 2}));
  EXPECT_EQ(f.layer_slots(1), (slots{0, 2}));
  for (std::uint64_t l = 1; l < 3; ++l) {
    EXPECT_EQ(neighbors_of(f.graph.layers[l], 2), slots{0});
    EXPECT_EQ(neighbors_of(f.graph.layers[l], 0), slots{2});
  }
}

// Levels of a graph of n slots with busy upper layers: a third of the slots reach layer 1,
// a seventh layer 2, so the upper layers' lists and maps pass several growths too.
slots busy_levels(std::uint64_t n) {
  slots levels;
  for (std::uint64_t slot = 0; slot < n; ++slot) {
    levels.push_back(slot % 7 == 0 ? 2 : slot % 3 == 0 ? 1 : 0);
  }
  return levels;
}

// For graphs of every size up to past several growths of every list and map, and for new
// nodes below, at and above the top, each allocation of the insertion fails in turn: the graph
// must be exactly as before, and inserting the same slot again must then give the graph a
// clean insertion gives.
TEST(GraphInsert, FailureAtAnyGrowthLeavesTheGraphAsItWasAndTheSlotCanBeInsertedAgain) {
  test::fault_scope faults;
  std::uint64_t failures_seen = 0;
  for (std::uint64_t n = 0; n <= 48; ++n) {
    for (std::uint64_t level : {0, 1, 2, 4}) {
      SCOPED_TRACE(testing::Message() << n << " slots, level " << level);
      graph_fixture clean(busy_levels(n));
      ASSERT_EQ(clean.insert_next(level), error::none);
      const test::graph_snapshot expected = test::snapshot_of(clean.graph);

      for (std::uint64_t nth = 1;; ++nth) {
        graph_fixture f(busy_levels(n));
        const test::graph_snapshot before = test::snapshot_of(f.graph);
        test::fail_nth(fault::allocation, nth);
        const error e = f.insert_next(level);
        const bool fired = test::fired(fault::allocation);
        test::fail_nth(fault::allocation, 0);
        if (!fired) {
          EXPECT_EQ(e, error::none);
          break;
        }
        ++failures_seen;
        ASSERT_EQ(e, error::out_of_memory) << "allocation " << nth;
        ASSERT_EQ(test::snapshot_of(f.graph), before) << "allocation " << nth;
        ASSERT_EQ(f.insert_next(level), error::none);
        ASSERT_EQ(test::snapshot_of(f.graph), expected) << "allocation " << nth;
      }
    }
  }
  EXPECT_GT(failures_seen, 49u * 4u);  // every insertion allocates at least once
}

// Every node's neighbour list as graph_insert leaves it: distinct slots other than its own.
std::string first_repeated_neighbor(const routing_graph& graph) {
  for (std::uint64_t l = 0; l < graph.layer_count(); ++l) {
    for (const graph_node& node : graph.layers[l].nodes) {
      std::set<std::uint64_t> seen = {node.slot};
      for (std::uint32_t i = 0; i < node.neighbor_count; ++i) {
        if (!seen.insert(node.neighbors[i]).second) {
          return "layer " + std::to_string(l) + ", slot " + std::to_string(node.slot) +
                 " lists itself or a neighbour twice";
        }
      }
    }
  }
  return "";
}

// Codes of clusters around a few centres, with one in four an exact copy of an earlier code,
// so that ties, equal codes and full lists that are chosen anew are all common.
TEST(GraphInsert, ThousandsOfInsertionsAtDrawnLevelsKeepEveryInvariant) {
  std::mt19937_64 random(17);
  xoshiro256pp level_rng = level_rng_initial_state;
  std::vector<routing_code> centres, codes;
  for (int i = 0; i < 16; ++i) centres.push_back(test::random_code(random));
  routing_graph graph;
  graph.ef_construction = 32;
  std::uint64_t top = 0;
  std::uint64_t expected_entry = 0;
  for (std::uint64_t slot = 0; slot < 3000; ++slot) {
    const std::uint64_t level = test::draw_level(level_rng);
    if (level > top) {
      top = level;
      expected_entry = slot;
    }
    codes.push_back(slot > 0 && random() % 4 == 0
                        ? codes[random() % slot]
                        : test::noisy_copy(centres[random() % centres.size()], 0.1, random));
    ASSERT_EQ(graph_insert(graph, slot, codes.back(), level), error::none);
    if (slot % 250 == 0) {
      ASSERT_EQ(test::first_broken_invariant(graph), "") << "after slot " << slot;
    }
  }
  EXPECT_EQ(test::first_broken_invariant(graph), "");
  EXPECT_EQ(first_repeated_neighbor(graph), "");
  EXPECT_EQ(graph.layer_count(), top + 1);
  EXPECT_GE(graph.layer_count(), 2u);  // the fixed level stream reaches layer 1 at least
  EXPECT_EQ(graph.entry_point, expected_entry);
  EXPECT_EQ(graph.node_count, 3000u);
  // Back-links fill lists to the limit, and full lists stay full when chosen anew.
  std::uint64_t full = 0;
  for (const graph_node& node : graph.layers[0].nodes) full += node.neighbor_count == max_degree;
  EXPECT_GT(full, 1000u);
}

// The route of a k-nearest search: greedy walks down the upper layers from the entry point,
// then a beam search on the base layer.
candidate_span route(const routing_graph& graph, const routing_code& query, std::uint64_t ef,
                     graph_search_scratch& scratch) {
  std::uint64_t entry = graph.entry_point;
  for (std::uint64_t l = graph.layer_count() - 1; l > 0; --l) {
    entry = greedy_search_layer(graph.layers[l], query, entry);
  }
  return beam_search_layer(graph.layers[0], query, entry, ef, scratch);
}

TEST(GraphInsert, BeamSearchFindsTheNearestCodeOnAClusteredGraph) {
  std::mt19937_64 random(29);
  xoshiro256pp level_rng = level_rng_initial_state;
  std::vector<routing_code> centres, codes;
  for (int i = 0; i < 24; ++i) centres.push_back(test::random_code(random));
  routing_graph graph;
  graph.ef_construction = 64;
  for (std::uint64_t slot = 0; slot < 3000; ++slot) {
    codes.push_back(test::noisy_copy(centres[random() % centres.size()], 0.12, random));
    ASSERT_EQ(graph_insert(graph, slot, codes.back(), test::draw_level(level_rng)), error::none);
  }

  graph_search_scratch scratch;
  const std::uint64_t ef = 48;
  ASSERT_EQ(graph_scratch_ensure_capacity(scratch, codes.size(), ef), error::none);
  const int queries = 300;
  int found = 0;
  for (int q = 0; q < queries; ++q) {
    const routing_code query = test::noisy_copy(codes[random() % codes.size()], 0.03, random);
    std::uint32_t nearest = UINT32_MAX;
    for (const routing_code& code : codes)
      nearest = std::min(nearest, hamming_distance(query, code));
    const candidate_span beam = route(graph, query, ef, scratch);
    ASSERT_GE(beam.length, 1u);
    found += beam.entries[0].distance == nearest;
  }
  EXPECT_GE(found, queries * 9 / 10);
  EXPECT_EQ(test::first_broken_invariant(graph), "");
}

}  // namespace
}  // namespace nembra
