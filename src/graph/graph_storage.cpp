/*
 * Allocates, grows and frees the layered routing graph and the working memory of its searches.
 * Adding a node takes two steps: graph_layer_make_room reserves room and may fail, then
 * graph_layer_append_node_with_room writes the node and cannot fail, so a caller can reserve on
 * every layer before changing any. Scratch growth goes visited set, candidate buffer, beam buffer,
 * and stops at the first failure. Both destructors call the matching release function.
 */
#include "graph/graph_storage.h"

#include <utility>

#include "base/check.h"
#include "base/checked.h"
#include "platform/memory.h"

namespace nembra {

namespace {

// Replaces a buffer shorter than `needed` by one of exactly `needed` entries, contents unset.
// On failure the buffer is left empty.
error ensure_buffer(fixed_slice<candidate_entry, slice_memory::heap>& buffer, std::uint64_t needed) {
  if (buffer.length() >= needed) return error::none;
  return buffer.allocate(needed);
}

}  // namespace

graph_search_scratch::~graph_search_scratch() { graph_scratch_release(*this); }

routing_graph::~routing_graph() { graph_release(*this); }

error graph_scratch_ensure_capacity(graph_search_scratch& scratch, std::uint64_t n,
                                    std::uint64_t ef) {
  if (scratch.visited.bit_length() < n) {
    if (error e = scratch.visited.resize(n); e != error::none) return e;
  }
  if (error e = ensure_buffer(scratch.candidate_buffer, n); e != error::none) return e;
  return ensure_buffer(scratch.beam_buffer, ef);
}

void graph_scratch_release(graph_search_scratch& scratch) {
  scratch.visited.release();
  scratch.candidate_buffer.release();
  scratch.beam_buffer.release();
}

error graph_ensure_layer_count(routing_graph& graph, std::uint64_t n) {
  while (graph.layers.length() < n) {
    if (error e = graph.layers.emplace_back(); e != error::none) return e;
    // The flag is set from the list's length after the append, so only the first layer of an empty
    // graph becomes base; growing from 0 to 3 layers marks layer 0 alone.
    graph.layers.back().is_base = graph.layers.length() == 1;
  }
  return error::none;
}

error graph_layer_make_room(graph_layer& layer, std::uint64_t slot) {
  // Both lists get room for the same count, which keeps codes as long as nodes.
  const std::uint64_t needed = layer.nodes.length() + 1;
  if (error e = layer.nodes.grow_to_hold(needed); e != error::none) return e;
  if (error e = layer.codes.grow_to_hold(needed); e != error::none) return e;
  // A slot the map already holds needs no new entry: the append overwrites its position.
  if (!layer.is_base && layer.position_map.find(slot) == nullptr) {
    return layer.position_map.make_room_for_one();
  }
  return error::none;
}

void graph_layer_append_node_with_room(graph_layer& layer, const graph_node& node,
                                       const routing_code& code) {
  const std::uint64_t position = layer.nodes.length();
  // position is the index both pushes will take, so room must have been made beforehand.
  NEMBRA_CHECK(position < layer.nodes.capacity() && position < layer.codes.capacity());
  (void)layer.nodes.push_back(node);  // room was made: cannot fail
  (void)layer.codes.push_back(code);
  if (!layer.is_base) {
    layer.position_map.put_with_room(node.slot, static_cast<std::uint32_t>(position));
  }
}

error graph_layer_append_node(graph_layer& layer, const graph_node& node,
                              const routing_code& code) {
  if (error e = graph_layer_make_room(layer, node.slot); e != error::none) return e;
  graph_layer_append_node_with_room(layer, node, code);
  return error::none;
}

void graph_release(routing_graph& graph) {
  // Each layer's own blocks are freed here, before the list that holds the layers is released.
  for (graph_layer& layer : graph.layers) {
    layer.nodes.release();
    layer.codes.release();
    layer.position_map.release();
  }
  graph.layers.release();
  graph_scratch_release(graph.insert_scratch);
}

}  // namespace nembra
