/*
 * Walks a routing graph layer by layer and node by node and returns a description of the first
 * storage rule it finds broken, or an empty string. first_broken_invariant checks graph-wide
 * counts, check_layer checks one layer's lengths, position map and links to the layer below, and
 * check_node checks one node's degree, position and neighbours; the first failure found is
 * returned as soon as it is seen.
 */
#include "graph_invariants.h"

#include <cstring>
#include <sstream>

namespace nembra::test {

namespace {

// Positions are stored as 32-bit values, so a layer must hold fewer than 2^32 nodes.
constexpr std::uint64_t position_limit = std::uint64_t{1} << 32;

template <class... Parts>
std::string describe(const Parts&... parts) {
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

// Whether the layer holds a node of `slot`, by the layer's own lookup rule.
bool on_layer(const graph_layer& layer, std::uint64_t slot) {
  // The base layer keeps slot p at position p, so any slot below its length is present.
  if (layer.is_base) return slot < layer.nodes.length();
  return layer.position_map.find(slot) != nullptr;
}

std::string check_node(const graph_layer& layer, std::uint64_t l, std::uint64_t p) {
  const graph_node& node = layer.nodes[p];
  const std::string where = describe("layer ", l, ", position ", p, " (slot ", node.slot, "): ");
  // Degree is checked first; the neighbour loop also stops at max_degree, so an oversized count
  // never reads past the array.
  if (node.neighbor_count > max_degree) {
    return where + describe(node.neighbor_count, " neighbours, more than ", max_degree);
  }
  if (layer.is_base && node.slot != p) return where + "base layer slot is not its position";
  if (!layer.is_base) {
    const std::uint32_t* position = layer.position_map.find(node.slot);
    if (position == nullptr) return where + "slot missing from the position map";
    // The map must point back to this very position, not just to some entry.
    if (*position != p) return where + describe("position map gives ", *position);
  }
  for (std::uint32_t i = 0; i < node.neighbor_count && i < max_degree; ++i) {
    if (!on_layer(layer, node.neighbors[i])) {
      return where + describe("neighbour ", node.neighbors[i], " is not on the layer");
    }
  }
  return {};
}

std::string check_layer(const routing_graph& graph, std::uint64_t l) {
  const graph_layer& layer = graph.layers[l];
  const std::string where = describe("layer ", l, ": ");
  // Layer 0 must have is_base equal to 1 and every other layer 0.
  if (layer.is_base != (l == 0 ? 1 : 0)) return where + describe("is_base is ", int{layer.is_base});
  if (layer.codes.length() != layer.nodes.length()) {
    return where + describe(layer.codes.length(), " codes for ", layer.nodes.length(), " nodes");
  }
  if (layer.nodes.length() >= position_limit) return where + "2^32 nodes or more";
  if (layer.is_base && layer.position_map.size() != 0) return where + "base position map not empty";
  if (!layer.is_base && layer.position_map.size() != layer.nodes.length()) {
    return where + describe(layer.position_map.size(), " position map entries for ",
                            layer.nodes.length(), " nodes");
  }
  for (std::uint64_t p = 0; p < layer.nodes.length(); ++p) {
    if (std::string broken = check_node(layer, l, p); !broken.empty()) return broken;
    // Each upper-layer slot must also be on the layer just below.
    if (l > 0 && !on_layer(graph.layers[l - 1], layer.nodes[p].slot)) {
      return where + describe("slot ", layer.nodes[p].slot, " is not on layer ", l - 1);
    }
  }
  return {};
}

}  // namespace

std::string first_broken_invariant(const routing_graph& graph) {
  // Layers and nodes must both be absent or both present.
  if ((graph.layer_count() == 0) != (graph.node_count == 0)) {
    return describe(graph.layer_count(), " layers with node_count ", graph.node_count);
  }
  if (graph.layer_count() == 0) return {};
  for (std::uint64_t l = 0; l < graph.layer_count(); ++l) {
    if (std::string broken = check_layer(graph, l); !broken.empty()) return broken;
  }
  // Checked after the layers, so a malformed layer is reported first.
  if (graph.layers[0].nodes.length() != graph.node_count) {
    return describe("base layer holds ", graph.layers[0].nodes.length(), " nodes, node_count is ",
                    graph.node_count);
  }
  // The top layer is the last one.
  if (!on_layer(graph.layers[graph.layer_count() - 1], graph.entry_point)) {
    return describe("entry_point ", graph.entry_point, " is not on the top layer");
  }
  return {};
}

}  // namespace nembra::test
