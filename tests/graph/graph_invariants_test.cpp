// The invariant checker the graph tests rely on: silent on graphs that insertion builds, and
// naming the fault when one invariant is broken on purpose.
#include "graph_invariants.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "code_fixtures.h"
#include "graph/graph_insert.h"
#include "graph/graph_storage.h"

namespace nembra {
namespace {

// 40 slots; slot 0 is the entry point on layer 2, every fifth slot reaches layer 1.
void build(routing_graph& graph) {
  // A fixed seed gives the same codes on every run, so each breakage below hits nodes whose roles
  // are known.
  std::mt19937_64 random(8);
  graph.ef_construction = 32;
  for (std::uint64_t slot = 0; slot < 40; ++slot) {
    // Slot 0 is inserted first and highest, so it becomes the entry point and layer 2 holds only
    // it; layer 1 holds slots 0, 5, 10 … 35, and slot 3 is on the base layer only.
    const std::uint64_t level = slot == 0 ? 2 : slot % 5 == 0 ? 1 : 0;
    ASSERT_EQ(graph_insert(graph, slot, test::random_code(random), level), error::none);
  }
}

// Each breakage changes one thing in a freshly built graph, and the checker's message must contain
// the breakage's text; on a miss, the whole message is printed.
TEST(GraphInvariants, NamesTheBrokenInvariant) {
  struct breakage {
    const char* what;
    std::function<void(routing_graph&)> apply;
  };
  const breakage breakages[] = {
      {"node_count", [](routing_graph& g) { g.node_count += 1; }},
      {"entry_point", [](routing_graph& g) { g.entry_point = 3; }},
      {"is_base", [](routing_graph& g) { g.layers[1].is_base = 1; }},
      {"codes for", [](routing_graph& g) { g.layers[0].codes.truncate(39); }},
      {"base layer slot", [](routing_graph& g) { g.layers[0].nodes[6].slot = 9; }},
      {"position map gives",
       [](routing_graph& g) { (void)g.layers[1].position_map.put(g.layers[1].nodes[0].slot, 1); }},
      {"not on the layer",
       [](routing_graph& g) {
         // Position 1 of layer 1 is slot 5, which was linked to slot 0 when it was inserted, so
         // its list is not empty and the last entry exists.
         graph_node& node = g.layers[1].nodes[1];
         node.neighbors[node.neighbor_count - 1] = 3;  // slot 3 is on the base layer only
       }},
      {"more than 32", [](routing_graph& g) { g.layers[0].nodes[0].neighbor_count = 33; }},
      {"is not on layer 1",
       [](routing_graph& g) {
         // A copy of base node 4 (slot 4, level 0) with an empty list goes onto layer 2, so layer
         // 2 now holds a slot that layer 1 lacks.
         graph_node node = g.layers[0].nodes[4];
         node.neighbor_count = 0;
         (void)graph_layer_append_node(g.layers[2], node, g.layers[0].codes[4]);
       }},
  };
  for (const breakage& b : breakages) {
    SCOPED_TRACE(b.what);
    routing_graph graph;
    build(graph);
    ASSERT_EQ(test::first_broken_invariant(graph), "");
    b.apply(graph);
    EXPECT_NE(test::first_broken_invariant(graph).find(b.what), std::string::npos)
        << test::first_broken_invariant(graph);
  }
}

// A graph with no layers and no nodes passes; a node count without layers, or a base layer with no
// nodes, fails.
TEST(GraphInvariants, LayersWithoutNodesOrNodesWithoutLayersAreBroken) {
  routing_graph graph;
  EXPECT_EQ(test::first_broken_invariant(graph), "");
  graph.node_count = 1;
  EXPECT_NE(test::first_broken_invariant(graph), "");
  graph.node_count = 0;
  ASSERT_EQ(graph_ensure_layer_count(graph, 1), error::none);
  EXPECT_NE(test::first_broken_invariant(graph), "");
}

}  // namespace
}  // namespace nembra
