// The storage invariants of a routing graph, checked from outside: what every insertion must
// keep and every search relies on.
#pragma once

#include <string>

#include "graph/graph_storage.h"

namespace nembra::test {

// Describes the first broken invariant of the graph, or returns an empty string when all hold:
// - no layers exactly when node_count is 0; layer 0 alone has is_base set;
// - on every layer `codes` is as long as `nodes` and entry p equals node p's code, fewer than
//   2^32 nodes, slots below 2^32, at most 32 neighbours per node;
// - the base layer holds slot p at position p, node_count nodes, and an empty position map;
// - every other layer's position map holds exactly its nodes, each at its position;
// - every node of layer l + 1 is on layer l; every neighbour of a layer-l node is on layer l;
// - entry_point is a node of the top layer.
std::string first_broken_invariant(const routing_graph& graph);

}  // namespace nembra::test
