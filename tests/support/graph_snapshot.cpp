/*
 * Copies a routing graph into plain containers with defaulted equality, so a test can take a
 * snapshot before an operation and compare it afterwards. Each layer is turned into nodes with
 * their codes and used neighbours, the layer's codes, and its position map in slot order.
 */
#include "graph_snapshot.h"

namespace nembra::test {

namespace {

std::vector<std::uint64_t> code_words(const routing_code& code) {
  return {code.words, code.words + routing_word_count};
}

layer_snapshot layer_snapshot_of(const graph_layer& layer) {
  layer_snapshot snapshot{};
  snapshot.is_base = layer.is_base;
  for (std::uint64_t p = 0; p < layer.nodes.length(); ++p) {
    const graph_node& node = layer.nodes[p];
    // Clamped to max_degree so a bad count cannot read past the neighbour array.
    const std::uint32_t used = node.neighbor_count < max_degree ? node.neighbor_count : max_degree;
    snapshot.nodes.push_back({node.slot, code_words(layer.codes[p]),
                              std::vector<std::uint64_t>(node.neighbors, node.neighbors + used)});
  }
  // Codes are kept both per node and per layer, so the layer's own code array is compared as well.
  for (const routing_code& code : layer.codes) snapshot.codes.push_back(code_words(code));
  // A std::map orders the entries by slot, so equal maps compare equal whatever the table's
  // iteration order.
  layer.position_map.for_each(
      [&](std::uint64_t slot, std::uint32_t position) { snapshot.position_map[slot] = position; });
  return snapshot;
}

}  // namespace

graph_snapshot snapshot_of(const routing_graph& graph) {
  graph_snapshot snapshot{};
  for (const graph_layer& layer : graph.layers) snapshot.layers.push_back(layer_snapshot_of(layer));
  snapshot.entry_point = graph.entry_point;
  snapshot.node_count = graph.node_count;
  snapshot.ef_construction = graph.ef_construction;
  return snapshot;
}

}  // namespace nembra::test
