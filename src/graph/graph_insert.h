// Linking a new slot into the routing graph: the insertion itself, the neighbour selection that
// keeps at most max_degree near and mutually diverse neighbours, and the back-link that gives
// each chosen neighbour the new slot (choosing its list anew when it is full).
#pragma once

#include <cstdint>

#include "base/error.h"
#include "graph/graph_storage.h"
#include "graph/layer_search.h"
#include "graph/routing_code.h"

namespace nembra {

// Links `slot` with `code` into the graph on layers 0 to `level`. The slot must be the next one
// (the base layer's node count, 0 for an empty graph) and level at most 31; neither is checked.
// The graph's ef_construction (at least 1; creation and load make it at least 32) is the beam
// width on every layer the node shares with the graph. A node drawn above the top layer
// becomes the only node of the new layers and the new entry_point.
// Returns error::out_of_memory when a growth fails; the graph is then exactly as it was (only
// capacities, the insert scratch's included, may have grown), so the same slot can be
// inserted again.
error graph_insert(routing_graph& graph, std::uint64_t slot, const routing_code& code,
                   std::uint64_t level);

// The node of `slot` as it joins every layer: no neighbours, all of their entries 0. Its code
// goes to the layer's codes beside it.
graph_node new_graph_node(std::uint64_t slot);

// Makes every growth an insertion of `slot` at `level` needs before anything changes: the
// layers up to `level`, and on each of the layers 0 to level room for one node of the slot.
// On failure the layers appended here are taken away again, so only capacities have changed.
error graph_make_room_for_node(routing_graph& graph, std::uint64_t slot, std::uint64_t level);

// Appends `node` (new to the layer, room made) and its `code` with `neighbors[0 .. count)` as
// its neighbour list (count at most max_degree, each a node of the layer), and returns the
// appended node. Gives no back-links. Cannot fail.
graph_node& append_node_with_neighbors(graph_layer& layer, const graph_node& node,
                                       const routing_code& code, const std::uint64_t* neighbors,
                                       std::uint64_t count);

// append_node_with_neighbors, then the back-link to the node for each neighbour, in list
// order. Cannot fail.
void append_linked_node(graph_layer& layer, const graph_node& node, const routing_code& code,
                        const std::uint64_t* neighbors, std::uint64_t count);

// Back-links made in the order they are pushed, each one a few pushes later, so that the node it
// changes is asked for when it is pushed and, one step before it is made, the codes its full
// list will read; the back-links themselves are exactly add_back_link's, in the same order.
// Every pushed back-link is made by the time flush returns (or the queue goes). Cannot fail.
class back_link_queue {
 public:
  back_link_queue() = default;
  back_link_queue(const back_link_queue&) = delete;
  back_link_queue& operator=(const back_link_queue&) = delete;
  ~back_link_queue() { flush(); }

  // Queues add_back_link(layer, neighbor, new_slot), making the oldest queued one when the
  // queue is full. The layer must outlive the queued back-link.
  void push(graph_layer& layer, std::uint64_t neighbor, std::uint64_t new_slot);

  // Makes every queued back-link, oldest first.
  void flush();

 private:
  struct pending {
    graph_layer* layer;
    std::uint64_t neighbor;
    std::uint64_t new_slot;
  };
  // Back-links held back; the oldest is made when one more arrives.
  static constexpr std::uint64_t depth = 3;

  // Asks for the codes the i-th oldest queued back-link reads.
  void prefetch_codes_of(std::uint64_t i) const;
  void make_oldest();

  pending queued_[depth] = {};
  std::uint64_t first_ = 0;
  std::uint64_t count_ = 0;
};

// Chooses at most max_degree slots for a node from `count` candidates sorted by ascending
// distance to it, every candidate slot being a node of the layer. First a diversity pass in
// candidate order: the first candidate is chosen, and a later one is turned down when a chosen
// slot's code is strictly nearer to it than the node is, or identical to it; it stops at
// max_degree. Then, below max_degree, a fill pass appends the turned-down slots in candidate
// order, each slot once. Writes the slots to out (room for max_degree) and returns their
// number. Reads the layer only, so it may run on several threads at once.
std::uint64_t select_neighbors(const graph_layer& layer, const candidate_entry* candidates,
                               std::uint64_t count, std::uint64_t* out);

// Gives the node of `neighbor` on the layer the link to `new_slot` (both nodes of the layer):
// appended when its list has room; otherwise its list is chosen anew by reselect_full_list,
// which may leave out new_slot. Keeps the node's diverse_count: what the choice took in its
// diversity pass, or 0 after an append. Cannot fail.
void add_back_link(graph_layer& layer, std::uint64_t neighbor, std::uint64_t new_slot);

// The list that a back-link from `new_slot` gives `node`, a node of the layer (an element of
// its `nodes`) whose list is full (max_degree neighbours): its neighbours and new_slot, stably
// sorted by distance to the node's own code, the `codes` entry at the node's position (new_slot
// after the old neighbours it ties with), chosen from anew by
// select_neighbors. `new_code` is new_slot's code; it is read from nowhere else, so new_slot
// need not be on the layer yet (on a layer that holds it, its code there must be new_code).
// The choice reads only the node's code, its list (with its diverse_count, which spares tests
// whose outcome the list's last choice already gives, never changing the choice) and the
// codes of the slots listed, none of which a back-link to another node changes. Writes at
// most max_degree slots to out and returns their number. Allocates nothing.
std::uint64_t reselect_full_list(const graph_layer& layer, const graph_node& node,
                                 std::uint64_t new_slot, const routing_code& new_code,
                                 std::uint64_t* out);

// The neighbour search of an insertion of a node with `code` at `level` into a graph that is
// not empty and whose top layer is `top` (layers above it, made for this node, are empty and
// not searched): from entry_point a greedy walk down the layers above `level`, then on each
// layer l from min(level, top) down to 0 a beam search of width ef_construction in `scratch`,
// starting at the nearest node found one layer up, and select_neighbors of its beam. Calls
// chosen(l, neighbors, count) for each of these layers in that order. It reads the graph
// only; chosen may change layer l, which no later search reads. The scratch must serve every
// slot of the graph (node_count bits and entries) and ef_construction beam entries.
// Allocates nothing.
template <class Chosen>
void search_neighbors_by_layer(const routing_graph& graph, std::uint64_t top,
                               const routing_code& code, std::uint64_t level,
                               graph_search_scratch& scratch, Chosen&& chosen) {
  std::uint64_t entry = graph.entry_point;
  for (std::uint64_t l = top; l > level; --l) {
    entry = greedy_search_layer(graph.layers[l], code, entry);
  }
  for (std::uint64_t l = (level < top ? level : top) + 1; l-- > 0;) {
    const candidate_span beam =
        beam_search_layer(graph.layers[l], code, entry, graph.ef_construction, scratch);
    std::uint64_t neighbors[max_degree];
    chosen(l, neighbors, select_neighbors(graph.layers[l], beam.entries, beam.length, neighbors));
    entry = beam.entries[0].slot;  // a beam of width 1 or more is never empty
  }
}

}  // namespace nembra
