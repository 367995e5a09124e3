#include "graph/graph_insert.h"

#include <algorithm>

#include "graph/layer_search.h"

namespace nembra {

namespace {

// Appends the node without neighbours to layers first .. last (room made), where it is alone:
// the layers of a first node, or the layers made above the old top.
void append_alone(routing_graph& graph, const graph_node& node, std::uint64_t first,
                  std::uint64_t last) {
  for (std::uint64_t l = first; l <= last; ++l) {
    graph_layer_append_node_with_room(graph.layers[l], node);
  }
}

// True when a chosen slot's code is strictly nearer to the candidate than the node is, or is
// the candidate's own code: the candidate would add no new direction.
bool redundant(const routing_code& code, std::uint32_t distance, const routing_code* const* chosen,
               std::uint64_t chosen_count) {
  for (std::uint64_t i = 0; i < chosen_count; ++i) {
    const std::uint32_t h = hamming_distance(code, *chosen[i]);
    if (h < distance || h == 0) return true;
  }
  return false;
}

bool contains(const std::uint64_t* slots, std::uint64_t count, std::uint64_t slot) {
  return std::find(slots, slots + count, slot) != slots + count;
}

// select_neighbors with each candidate's code found by code_of(slot).
template <class CodeOf>
std::uint64_t select_by_codes(const candidate_entry* candidates, std::uint64_t count,
                              std::uint64_t* out, CodeOf&& code_of) {
  const routing_code* chosen_codes[max_degree];
  std::uint64_t k = 0;
  // Diversity pass: the first candidate is always chosen (nothing can turn it down).
  for (std::uint64_t i = 0; i < count; ++i) {
    if (k == max_degree) return k;
    const routing_code& code = code_of(candidates[i].slot);
    if (redundant(code, candidates[i].distance, chosen_codes, k)) continue;
    chosen_codes[k] = &code;
    out[k++] = candidates[i].slot;
  }
  // Fill pass: the turned-down slots, in candidate order, each once.
  for (std::uint64_t i = 0; i < count && k < max_degree; ++i) {
    if (!contains(out, k, candidates[i].slot)) out[k++] = candidates[i].slot;
  }
  return k;
}

}  // namespace

graph_node new_graph_node(std::uint64_t slot, const routing_code& code) {
  graph_node node{};
  node.slot = slot;
  node.code = code;
  return node;
}

error graph_make_room_for_node(routing_graph& graph, std::uint64_t slot, std::uint64_t level) {
  const std::uint64_t old_layer_count = graph.layer_count();
  error e = graph_ensure_layer_count(graph, level + 1);
  for (std::uint64_t l = 0; e == error::none && l <= level; ++l) {
    e = graph_layer_make_room(graph.layers[l], slot);
  }
  if (e != error::none) graph.layers.truncate(old_layer_count);
  return e;
}

graph_node& append_node_with_neighbors(graph_layer& layer, const graph_node& node,
                                       const std::uint64_t* neighbors, std::uint64_t count) {
  graph_layer_append_node_with_room(layer, node);
  graph_node& linked = layer.nodes[layer_position(layer, node.slot)];
  std::copy(neighbors, neighbors + count, linked.neighbors);
  linked.neighbor_count = static_cast<std::uint32_t>(count);
  return linked;
}

void append_linked_node(graph_layer& layer, const graph_node& node, const std::uint64_t* neighbors,
                        std::uint64_t count) {
  append_node_with_neighbors(layer, node, neighbors, count);
  // The node is on the layer already, so each back-link can read its code there.
  for (std::uint64_t j = 0; j < count; ++j) add_back_link(layer, neighbors[j], node.slot);
}

error graph_insert(routing_graph& graph, std::uint64_t slot, const routing_code& code,
                   std::uint64_t level) {
  if (error e = graph_scratch_ensure_capacity(graph.insert_scratch, slot + 1,
                                              beam_entries(slot + 1, graph.ef_construction));
      e != error::none) {
    return e;
  }
  const bool was_empty = graph.node_count == 0;
  const std::uint64_t top = graph.layer_count() - 1;  // the old top; unused when was_empty
  if (error e = graph_make_room_for_node(graph, slot, level); e != error::none) return e;
  // Nothing below can fail.
  const graph_node node = new_graph_node(slot, code);

  if (was_empty) {
    append_alone(graph, node, 0, level);
    graph.entry_point = slot;
    graph.node_count = 1;
    return error::none;
  }

  // Each layer's search reads only that layer, and the node joins a layer only after that
  // layer's search, so its own beam never holds it.
  search_neighbors_by_layer(
      graph, top, code, level, graph.insert_scratch,
      [&](std::uint64_t l, const std::uint64_t* neighbors, std::uint64_t count) {
        append_linked_node(graph.layers[l], node, neighbors, count);
      });
  if (level > top) {
    append_alone(graph, node, top + 1, level);
    graph.entry_point = slot;
  }
  graph.node_count += 1;
  return error::none;
}

std::uint64_t select_neighbors(const graph_layer& layer, const candidate_entry* candidates,
                               std::uint64_t count, std::uint64_t* out) {
  return select_by_codes(candidates, count, out,
                         [&](std::uint64_t slot) -> const routing_code& {
                           return layer_code(layer, slot);
                         });
}

void add_back_link(graph_layer& layer, std::uint64_t neighbor, std::uint64_t new_slot) {
  graph_node& node = layer.nodes[layer_position(layer, neighbor)];
  if (node.neighbor_count < max_degree) {
    node.neighbors[node.neighbor_count++] = new_slot;
    return;
  }
  node.neighbor_count = static_cast<std::uint32_t>(
      reselect_full_list(layer, node, new_slot, layer_code(layer, new_slot), node.neighbors));
}

std::uint64_t reselect_full_list(const graph_layer& layer, const graph_node& node,
                                 std::uint64_t new_slot, const routing_code& new_code,
                                 std::uint64_t* out) {
  // The old list first, in list order, then new_slot: the stable sort keeps new_slot behind
  // the old neighbours it ties with.
  candidate_entry entries[max_degree + 1];
  for (std::uint64_t i = 0; i < max_degree; ++i) {
    entries[i] = {node.neighbors[i],
                  hamming_distance(node.code, layer_code(layer, node.neighbors[i]))};
  }
  entries[max_degree] = {new_slot, hamming_distance(node.code, new_code)};
  sort_candidates_by_distance(entries, max_degree + 1);
  // The selection reads the entries and the codes, never the node's list, so `out` may be
  // that list.
  return select_by_codes(entries, max_degree + 1, out,
                         [&](std::uint64_t slot) -> const routing_code& {
                           return slot == new_slot ? new_code : layer_code(layer, slot);
                         });
}

}  // namespace nembra
