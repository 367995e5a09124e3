// Storage of the layered routing graph and the working memory of its searches. The graph knows
// slots and routing codes only. Invariants kept by insertion and relied on by every search:
// - each layer's `codes` is as long as its `nodes`, entry p being node p's code;
// - the base layer holds slot p at position p; every other layer maps slot -> position;
// - a node on layer l+1 is also on layer l; neighbours of a layer-l node are on layer l, at
//   most max_degree of them;
// - no layers exactly when node_count is 0; entry_point is on the top layer otherwise;
// - slots and positions stay below 2^32.
#pragma once

#include <cstdint>

#include "base/bitset.h"
#include "base/error.h"
#include "base/hash_map.h"
#include "base/list.h"
#include "base/random.h"
#include "graph/routing_code.h"

namespace nembra {

// One node of one layer: its slot and its neighbour list. Its routing code is not kept here:
// the layer's `codes` holds it at the node's position, the one copy that searches, neighbour
// selection and the file read. Slots and positions stay below 2^32, so 32 bits hold them; a
// node is then 140 bytes, and a search that expands it reads its count and list from the
// first three cache lines at most, apart from the codes it compares.
struct graph_node {
  std::uint32_t slot;
  std::uint32_t neighbor_count;          // 0 to max_degree
  std::uint32_t neighbors[max_degree];   // the first neighbor_count are in use, in order set
  // When the list is what a back-link's reselection chose, the number of its first entries
  // that the diversity pass took (the rest are fills); 0 when that is not known (a list set by
  // an insertion or a load, or appended to since). The next reselection need not test again
  // what it would decide the same way. Not part of the graph's contents: never saved.
  std::uint8_t diverse_count;
};

struct graph_layer {
  growable_list<graph_node> nodes;         // position = index in this list
  // The nodes' codes, packed in node order from a cache line's start, so that a code of 64,
  // 128, 192 or 384 bytes takes no more lines than it must.
  growable_list<routing_code, cache_line> codes;
  u64_hash_map<std::uint32_t> position_map;  // slot -> position; unused on the base layer
  bool is_base = false;  // layer 0: positions are slots, and position_map stays empty
};

template <>
inline constexpr bool bytewise_relocatable<graph_layer> = true;

// A candidate of a graph search: a slot and its Hamming distance to the code searched for.
struct candidate_entry {
  std::uint64_t slot;
  std::uint32_t distance;
};

// Working memory of one graph search. A scratch whose visited set holds n bits, whose
// candidate buffer holds n entries and whose beam buffer holds ef entries serves any search on
// slots below n with a beam of at most ef entries; only the sanitizer builds check these
// bounds (base/check.h). A buffer's
// length is its capacity. Destroying a scratch releases it (graph_scratch_release).
struct graph_search_scratch {
  bitset visited;
  fixed_slice<candidate_entry, slice_memory::heap> candidate_buffer;
  fixed_slice<candidate_entry, slice_memory::heap> beam_buffer;

  graph_search_scratch() = default;
  graph_search_scratch(graph_search_scratch&&) noexcept = default;
  graph_search_scratch& operator=(graph_search_scratch&&) noexcept = default;
  ~graph_search_scratch();
};

// A scratch owns blocks and points into none of its own bytes, so a list of scratches (one per
// batch worker) may move it.
template <>
inline constexpr bool bytewise_relocatable<graph_search_scratch> = true;

// Destroying a graph releases it (graph_release).
struct routing_graph {
  growable_list<graph_layer> layers;  // layer 0 is the base layer; the last is the top layer
  std::uint64_t entry_point = 0;      // meaningful only while node_count is not 0
  std::uint64_t node_count = 0;
  std::uint64_t ef_construction = 0;
  xoshiro256pp level_rng{};
  graph_search_scratch insert_scratch;

  routing_graph() = default;
  routing_graph(routing_graph&&) noexcept = default;
  routing_graph& operator=(routing_graph&&) noexcept = default;
  ~routing_graph();

  std::uint64_t layer_count() const { return layers.length(); }
};

// A slot's position on a layer: the slot itself on the base layer, else its position_map
// entry; a slot the map does not hold gives 0.
inline std::uint32_t layer_position(const graph_layer& layer, std::uint64_t slot) {
  if (layer.is_base) return static_cast<std::uint32_t>(slot);
  const std::uint32_t* position = layer.position_map.find(slot);
  return position == nullptr ? 0 : *position;
}

// Up to this many entries a beam-sized buffer is sized by the width alone; a wider one only as
// far as a search can fill it (beam_entries).
inline constexpr std::uint64_t beam_buffer_floor = 1024;

// The entries a buffer needs to hold the beam of width ef of any search on slots below n: a
// beam holds each slot it reaches at most once, so never more than n entries, whatever the
// width, and a search with a wider width gives what it gives with width n. Widths up to
// beam_buffer_floor are taken as they are, so ordinary widths size (and count in the memory
// count) exactly as asked while an absurd one costs no more than the index does.
inline std::uint64_t beam_entries(std::uint64_t n, std::uint64_t ef) {
  const std::uint64_t reachable = n > beam_buffer_floor ? n : beam_buffer_floor;
  return ef < reachable ? ef : reachable;
}

// Grows the scratch to serve slots below n with beams of ef entries; never shrinks. A buffer
// that is too small is freed and replaced by one of exactly the size asked (no contents kept).
// On failure of a buffer that buffer is left empty and later steps are not made; the scratch
// can still be grown again and released. The scratches of the system are grown to
// beam_entries(n, width) beam entries, all that their searches of width `width` can fill.
error graph_scratch_ensure_capacity(graph_search_scratch& scratch, std::uint64_t n,
                                    std::uint64_t ef);

// Frees everything the scratch holds and leaves it empty; may be called again.
void graph_scratch_release(graph_search_scratch& scratch);

// Appends empty layers until the graph has n (the first one appended to an empty graph is the
// base layer). On failure the layers appended before it stay, each complete and empty.
error graph_ensure_layer_count(routing_graph& graph, std::uint64_t n);

// Makes room on the layer for one more node of `slot` (nodes, codes and, above the base layer,
// the position map), so that the append that follows cannot fail. Nothing but capacities
// changes.
error graph_layer_make_room(graph_layer& layer, std::uint64_t slot);

// Appends a node and its code to a layer that has room for it (graph_layer_make_room); above
// the base layer the slot is mapped to the new position, replacing an earlier mapping.
void graph_layer_append_node_with_room(graph_layer& layer, const graph_node& node,
                                       const routing_code& code);

// Both steps at once; on failure the layer is as it was. Checks neither that the slot is new
// to the layer nor the neighbour slots: keeping the invariants is the caller's part.
error graph_layer_append_node(graph_layer& layer, const graph_node& node,
                              const routing_code& code);

// Frees every layer (its nodes, codes and position map), then the layer list, then the insert
// scratch; the graph owns nothing afterwards, and releasing it again frees nothing more.
void graph_release(routing_graph& graph);

}  // namespace nembra
