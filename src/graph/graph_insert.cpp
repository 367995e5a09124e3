#include "graph/graph_insert.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/prefetch.h"
#include "graph/layer_search.h"

namespace nembra {

namespace {

// Appends the node without neighbours to layers first .. last (room made), where it is alone:
// the layers of a first node, or the layers made above the old top.
void append_alone(routing_graph& graph, const graph_node& node, const routing_code& code,
                  std::uint64_t first, std::uint64_t last) {
  for (std::uint64_t l = first; l <= last; ++l) {
    graph_layer_append_node_with_room(graph.layers[l], node, code);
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

// The slots a selection has taken so far, the rest of the max_degree entries holding a value
// no slot has (slots stay below 2^32). Whether a slot is among them is asked of every
// candidate of the fill pass: all entries are compared, with no branch, which the compiler
// turns into a few vector compares where a scan that stops at the slot mispredicts its end.
class picked_slots {
 public:
  picked_slots() { std::fill(std::begin(slots_), std::end(slots_), no_slot); }
  void add(std::uint64_t k, std::uint64_t slot) { slots_[k] = slot; }
  bool contains(std::uint64_t slot) const {
    std::uint64_t found = 0;
    for (const std::uint64_t picked : slots_) found |= picked == slot;
    return found != 0;
  }

 private:
  static constexpr std::uint64_t no_slot = UINT64_MAX;
  std::uint64_t slots_[max_degree];
};

// The position of a node of the layer, from its address in `nodes`.
std::uint64_t position_of(const graph_layer& layer, const graph_node& node) {
  return static_cast<std::uint64_t>(&node - layer.nodes.data());
}

// What a selection knew of a candidate before looking at it: nothing, or that the selection
// that chose the list it comes from took it in its diversity pass or turned it down there.
enum class earlier_decision : std::uint8_t { unknown, taken, turned_down };

// What a selection chose: `count` slots, of which the first `diverse` came from the diversity
// pass.
struct selection {
  std::uint64_t count;
  std::uint64_t diverse;
};

// select_neighbors with each candidate's code found by code_of(slot), into slots of type
// Slot, and earlier(i) telling what is known of candidate i.
//
// A diversity pass decides a candidate from its code, its distance and the codes taken before
// it, nothing else. When the candidates are a list that an earlier selection chose, sorted
// again, and one new candidate, every candidate of the list meets the same codes taken before
// it as it met then (the candidates that selection left out were never taken, and at equal
// distances the list puts its taken entries first, as they were taken, then its fills), so it
// is decided as then, without a distance, until the new candidate is taken: from there on
// every candidate is tested.
template <class Slot, class CodeOf, class Earlier>
selection select_by_codes(const candidate_entry* candidates, std::uint64_t count, Slot* out,
                          CodeOf&& code_of, Earlier&& earlier) {
  const routing_code* chosen_codes[max_degree];
  picked_slots picked;  // out[0 .. k)
  std::uint64_t k = 0;
  bool decided_as_before = true;
  // Diversity pass: the first candidate is always chosen (nothing can turn it down).
  for (std::uint64_t i = 0; i < count; ++i) {
    if (k == max_degree) return {k, k};
    const routing_code& code = code_of(candidates[i].slot);
    const earlier_decision known = decided_as_before ? earlier(i) : earlier_decision::unknown;
    if (known == earlier_decision::turned_down) continue;
    if (known == earlier_decision::unknown) {
      if (redundant(code, candidates[i].distance, chosen_codes, k)) continue;
      decided_as_before = false;
    }
    chosen_codes[k] = &code;
    picked.add(k, candidates[i].slot);
    out[k++] = static_cast<Slot>(candidates[i].slot);
  }
  const std::uint64_t diverse = k;
  // Fill pass: the turned-down slots, in candidate order, each once.
  for (std::uint64_t i = 0; i < count && k < max_degree; ++i) {
    if (picked.contains(candidates[i].slot)) continue;
    picked.add(k, candidates[i].slot);
    out[k++] = static_cast<Slot>(candidates[i].slot);
  }
  return {k, diverse};
}

// The choice of reselect_full_list into slots of type Slot. While a candidate is sorted, what
// the list's last selection decided of it rides above its slot's 32 bits.
template <class Slot>
selection reselect_into(const graph_layer& layer, const graph_node& node, std::uint64_t new_slot,
                        const routing_code& new_code, Slot* out) {
  constexpr std::uint64_t slot_bits = 32;
  const routing_code& own_code = layer.codes[position_of(layer, node)];
  // The old list first, in list order, then new_slot: the stable sort keeps new_slot behind
  // the old neighbours it ties with.
  candidate_entry entries[max_degree + 1];
  for (std::uint64_t i = 0; i < max_degree; ++i) {
    const auto known = node.diverse_count == 0   ? earlier_decision::unknown
                       : i < node.diverse_count ? earlier_decision::taken
                                                : earlier_decision::turned_down;
    entries[i] = {node.neighbors[i] | std::uint64_t{static_cast<std::uint8_t>(known)} << slot_bits,
                  hamming_distance(own_code, layer_code(layer, node.neighbors[i]))};
  }
  entries[max_degree] = {new_slot, hamming_distance(own_code, new_code)};
  sort_candidates_by_distance(entries, max_degree + 1);
  earlier_decision earlier[max_degree + 1];
  for (candidate_entry& entry : entries) {
    earlier[&entry - entries] = static_cast<earlier_decision>(entry.slot >> slot_bits);
    entry.slot &= (std::uint64_t{1} << slot_bits) - 1;
  }
  // The selection reads the entries and the codes, never the node's list, so `out` may be
  // that list.
  return select_by_codes(
      entries, max_degree + 1, out,
      [&](std::uint64_t slot) -> const routing_code& {
        return slot == new_slot ? new_code : layer_code(layer, slot);
      },
      [&](std::uint64_t i) { return earlier[i]; });
}

// Asks for the node of `neighbor`, which a back-link changes.
void prefetch_back_link_node(const graph_layer& layer, std::uint64_t neighbor) {
  prefetch_object(layer.nodes[layer_position(layer, neighbor)]);
}

// Asks for the codes that a back-link to `neighbor` reads when its list is full. Reads the
// node, which should be near by now.
void prefetch_back_link_codes(const graph_layer& layer, std::uint64_t neighbor) {
  const graph_node& node = layer.nodes[layer_position(layer, neighbor)];
  if (node.neighbor_count < max_degree) return;
  prefetch_object(layer.codes[position_of(layer, node)]);
  for (std::uint64_t i = 0; i < max_degree; ++i) {
    prefetch_object(layer_code(layer, node.neighbors[i]));
  }
}

}  // namespace

graph_node new_graph_node(std::uint64_t slot) {
  graph_node node{};
  node.slot = static_cast<std::uint32_t>(slot);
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
                                       const routing_code& code, const std::uint64_t* neighbors,
                                       std::uint64_t count) {
  graph_layer_append_node_with_room(layer, node, code);
  graph_node& linked = layer.nodes[layer_position(layer, node.slot)];
  for (std::uint64_t i = 0; i < count; ++i) {
    linked.neighbors[i] = static_cast<std::uint32_t>(neighbors[i]);
  }
  linked.neighbor_count = static_cast<std::uint32_t>(count);
  return linked;
}

void append_linked_node(graph_layer& layer, const graph_node& node, const routing_code& code,
                        const std::uint64_t* neighbors, std::uint64_t count) {
  append_node_with_neighbors(layer, node, code, neighbors, count);
  // The node is on the layer already, so each back-link can read its code there.
  back_link_queue links;
  for (std::uint64_t j = 0; j < count; ++j) links.push(layer, neighbors[j], node.slot);
}

void back_link_queue::push(graph_layer& layer, std::uint64_t neighbor, std::uint64_t new_slot) {
  // The new back-link's node is asked for now; one push later, when it has had time to come,
  // the codes its list will read; it is made one or two pushes after that.
  prefetch_back_link_node(layer, neighbor);
  if (count_ == depth) make_oldest();
  queued_[(first_ + count_++) % depth] = {&layer, neighbor, new_slot};
  if (count_ >= 2) prefetch_codes_of(count_ - 2);
}

void back_link_queue::flush() {
  if (count_ > 0) prefetch_codes_of(count_ - 1);
  while (count_ > 0) make_oldest();
}

void back_link_queue::prefetch_codes_of(std::uint64_t i) const {
  const pending& link = queued_[(first_ + i) % depth];
  prefetch_back_link_codes(*link.layer, link.neighbor);
}

void back_link_queue::make_oldest() {
  const pending oldest = queued_[first_];
  first_ = (first_ + 1) % depth;
  --count_;
  add_back_link(*oldest.layer, oldest.neighbor, oldest.new_slot);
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
  const graph_node node = new_graph_node(slot);

  if (was_empty) {
    append_alone(graph, node, code, 0, level);
    graph.entry_point = slot;
    graph.node_count = 1;
    return error::none;
  }

  // Each layer's search reads only that layer, and the node joins a layer only after that
  // layer's search, so its own beam never holds it.
  search_neighbors_by_layer(
      graph, top, code, level, graph.insert_scratch,
      [&](std::uint64_t l, const std::uint64_t* neighbors, std::uint64_t count) {
        append_linked_node(graph.layers[l], node, code, neighbors, count);
      });
  if (level > top) {
    append_alone(graph, node, code, top + 1, level);
    graph.entry_point = slot;
  }
  graph.node_count += 1;
  return error::none;
}

std::uint64_t select_neighbors(const graph_layer& layer, const candidate_entry* candidates,
                               std::uint64_t count, std::uint64_t* out) {
  return select_by_codes(
             candidates, count, out,
             [&](std::uint64_t slot) -> const routing_code& { return layer_code(layer, slot); },
             [](std::uint64_t) { return earlier_decision::unknown; })
      .count;
}

void add_back_link(graph_layer& layer, std::uint64_t neighbor, std::uint64_t new_slot) {
  graph_node& node = layer.nodes[layer_position(layer, neighbor)];
  if (node.neighbor_count < max_degree) {
    node.neighbors[node.neighbor_count++] = static_cast<std::uint32_t>(new_slot);
    node.diverse_count = 0;  // the list is no longer what a selection chose
    return;
  }
  const selection chosen =
      reselect_into(layer, node, new_slot, layer_code(layer, new_slot), node.neighbors);
  node.neighbor_count = static_cast<std::uint32_t>(chosen.count);
  node.diverse_count = static_cast<std::uint8_t>(chosen.diverse);
}

std::uint64_t reselect_full_list(const graph_layer& layer, const graph_node& node,
                                 std::uint64_t new_slot, const routing_code& new_code,
                                 std::uint64_t* out) {
  return reselect_into(layer, node, new_slot, new_code, out).count;
}

}  // namespace nembra
