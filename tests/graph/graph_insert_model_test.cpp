// graph_insert against a plain model of its steps (std containers, the heap rules spelt out,
// std::stable_sort), over codes that differ in a few bits only, so that Hamming ties decide
// almost every choice: the beams, the neighbour lists, the re-chosen full lists, the entry of
// each lower layer's search and the greedy descent must all come out as the steps give them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "graph/graph_insert.h"
#include "graph/graph_storage.h"
#include "reference/hamming_distance_reference.h"

namespace nembra {
namespace {

// A slot paired with its Hamming distance, to the query or to the node whose list is being
// rebuilt; ordering looks at the distance alone, so equal distances are ties.
struct model_entry {
  std::uint64_t slot;
  std::uint32_t distance;
};

// nearer makes a min-heap whose root is the closest entry, and farther makes a max-heap whose root
// is the worst entry kept; neither breaks ties on the slot, so entries at equal distance keep
// whatever order the pushes and sifts leave.
bool nearer(const model_entry& x, const model_entry& y) { return x.distance < y.distance; }
bool farther(const model_entry& x, const model_entry& y) { return x.distance > y.distance; }

// An implicit-tree heap in which `above(x, y)` says x belongs strictly above y.
using order = bool (*)(const model_entry&, const model_entry&);

void heap_push(std::vector<model_entry>& heap, model_entry entry, order above) {
  heap.push_back(entry);
  // Sift up swaps only while the new entry is strictly above its parent, so pushing a distance 3
  // onto the min-heap [3] leaves it at index 1, below the older equal entry.
  for (std::uint64_t i = heap.size() - 1; i > 0 && above(heap[i], heap[(i - 1) / 2]);
       i = (i - 1) / 2) {
    std::swap(heap[i], heap[(i - 1) / 2]);
  }
}

// Removes the root: the last entry moves there and sifts down, left child first.
void heap_remove_root(std::vector<model_entry>& heap, order above) {
  // With one entry the root overwrites itself and is popped, so the heap ends empty and the loop
  // returns at once.
  heap[0] = heap.back();
  heap.pop_back();
  for (std::uint64_t i = 0;;) {
    std::uint64_t best = i;
    for (std::uint64_t child : {2 * i + 1, 2 * i + 2}) {
      // Children are compared left then right with a strict test, so on a tie between them the
      // left child rises, and a child equal to the sifted entry stays put.
      if (child < heap.size() && above(heap[child], heap[best])) best = child;
    }
    if (best == i) return;
    std::swap(heap[i], heap[best]);
    i = best;
  }
}

// The base layer holds every slot at the position equal to its slot; upper layers find a slot's
// position through positions. Lists are indexed by position and hold slots.
struct model_layer {
  bool is_base = false;
  std::vector<std::uint64_t> slots;
  std::vector<routing_code> codes;
  std::vector<std::vector<std::uint64_t>> lists;
  std::map<std::uint64_t, std::uint64_t> positions;

  std::uint64_t position(std::uint64_t slot) const {
    if (is_base) return slot;
    const auto found = positions.find(slot);
    return found == positions.end() ? 0 : found->second;
  }
  const routing_code& code(std::uint64_t slot) const { return codes[position(slot)]; }
  std::uint32_t distance(const routing_code& query, std::uint64_t slot) const {
    return hamming_distance_reference(query, code(slot));
  }
};

// Moves to a strictly nearer neighbour and keeps scanning from it; the first of equally near
// neighbours wins. The range-for binds the list when a pass begins, so a move mid-pass finishes
// the old list first. The loop ends after a full pass without a move.
std::uint64_t model_greedy(const model_layer& layer, const routing_code& query,
                           std::uint64_t current) {
  std::uint32_t best = layer.distance(query, current);
  for (bool moved = true; moved;) {
    moved = false;
    for (std::uint64_t u : layer.lists[layer.position(current)]) {
      if (const std::uint32_t d = layer.distance(query, u); d < best) {
        best = d;
        current = u;
        moved = true;
      }
    }
  }
  return current;
}

// Best-first search: open is a min-heap of nodes still to expand, and beam is a max-heap of at
// most ef results. visited is indexed by slot, so slot_count must exceed every slot.
std::vector<model_entry> model_beam(const model_layer& layer, const routing_code& query,
                                    std::uint64_t entry, std::uint64_t ef,
                                    std::uint64_t slot_count) {
  std::vector<bool> visited(slot_count);
  std::vector<model_entry> open, beam;
  const model_entry start{entry, layer.distance(query, entry)};
  visited[entry] = true;
  heap_push(open, start, nearer);
  heap_push(beam, start, farther);
  while (!open.empty()) {
    const model_entry c = open[0];
    heap_remove_root(open, nearer);
    // The search stops only when the beam is full and the nearest open node is strictly farther
    // than the worst kept; an equal distance still expands.
    if (beam.size() == ef && c.distance > beam[0].distance) break;
    for (std::uint64_t u : layer.lists[layer.position(c.slot)]) {
      if (visited[u]) continue;
      visited[u] = true;
      const model_entry reached{u, layer.distance(query, u)};
      // A reached node joins open only if it entered the beam. In a full beam, one that only ties
      // the worst is dropped yet stays visited.
      if (beam.size() < ef) {
        heap_push(beam, reached, farther);
      } else if (reached.distance < beam[0].distance) {
        heap_remove_root(beam, farther);
        heap_push(beam, reached, farther);
      } else {
        continue;
      }
      heap_push(open, reached, nearer);
    }
  }
  // Sorting stably keeps the heap's array order among equal distances.
  std::stable_sort(beam.begin(), beam.end(), nearer);
  return beam;
}

// A candidate is rejected when a node already chosen lies strictly nearer to it than it lies to
// the query, or shares its code. For example, a candidate at distance 4 with a chosen node 3 bits
// from it is rejected. Rejected candidates then fill the list in candidate order up to max_degree.
std::vector<std::uint64_t> model_select(const model_layer& layer,
                                        const std::vector<model_entry>& candidates) {
  std::vector<std::uint64_t> out;
  for (const model_entry& c : candidates) {
    if (out.size() == max_degree) return out;
    const bool rejected = std::any_of(out.begin(), out.end(), [&](std::uint64_t s) {
      const std::uint32_t h = layer.distance(layer.code(c.slot), s);
      return h < c.distance || h == 0;
    });
    if (!rejected) out.push_back(c.slot);
  }
  for (const model_entry& c : candidates) {
    if (out.size() == max_degree) break;
    if (std::find(out.begin(), out.end(), c.slot) == out.end()) out.push_back(c.slot);
  }
  return out;
}

// Distances here are measured from the neighbour's own code. Sorting stably puts the old list, in
// its order, ahead of the new slot among ties.
void model_back_link(model_layer& layer, std::uint64_t neighbor, std::uint64_t new_slot) {
  const std::uint64_t p = layer.position(neighbor);
  if (layer.lists[p].size() < max_degree) {
    layer.lists[p].push_back(new_slot);
    return;
  }
  std::vector<model_entry> candidates;
  for (std::uint64_t s : layer.lists[p]) candidates.push_back({s, layer.distance(layer.codes[p], s)});
  candidates.push_back({new_slot, layer.distance(layer.codes[p], new_slot)});
  std::stable_sort(candidates.begin(), candidates.end(), nearer);
  layer.lists[p] = model_select(layer, candidates);
}

struct model_graph {
  std::vector<model_layer> layers;
  std::uint64_t entry_point = 0;
  std::uint64_t node_count = 0;
  std::uint64_t ef_construction;
  std::uint64_t slot_limit;

  void append(std::uint64_t l, std::uint64_t slot, const routing_code& code) {
    model_layer& layer = layers[l];
    layer.positions[slot] = layer.slots.size();
    layer.slots.push_back(slot);
    layer.codes.push_back(code);
    layer.lists.emplace_back();
  }

  void add_layers_up_to(std::uint64_t level) {
    while (layers.size() <= level) {
      layers.emplace_back();
      layers.back().is_base = layers.size() == 1;
    }
  }

  // The first node goes into every layer up to its level and becomes the entry point. Later nodes
  // descend greedily through the layers above their level and then beam-search each remaining
  // layer down to the base.
  void insert(std::uint64_t slot, const routing_code& code, std::uint64_t level) {
    if (node_count == 0) {
      add_layers_up_to(level);
      for (std::uint64_t l = 0; l <= level; ++l) append(l, slot, code);
      entry_point = slot;
      node_count = 1;
      return;
    }
    const std::uint64_t top = layers.size() - 1;
    std::uint64_t current = entry_point;
    for (std::uint64_t l = top; l > level; --l) current = model_greedy(layers[l], code, current);
    // The post-decrement runs l from min(level, top) down to 0 inclusive.
    for (std::uint64_t l = std::min(level, top) + 1; l-- > 0;) {
      const std::vector<model_entry> beam =
          model_beam(layers[l], code, current, ef_construction, slot_limit);
      // Appending before the back links lets position(slot) resolve the new node when its
      // neighbours' lists are re-chosen, and it makes lists.back() the new node's list.
      append(l, slot, code);
      const std::vector<std::uint64_t> chosen = model_select(layers[l], beam);
      layers[l].lists.back() = chosen;
      for (std::uint64_t s : chosen) model_back_link(layers[l], s, slot);
      // The nearest result of this layer is where the next layer's search starts.
      current = beam[0].slot;
    }
    // Layers above the old top get the node with an empty list, and the node becomes the entry
    // point.
    if (level > top) {
      add_layers_up_to(level);
      for (std::uint64_t l = top + 1; l <= level; ++l) append(l, slot, code);
      entry_point = slot;
    }
    ++node_count;
  }
};

// Bits drawn only among the first `span`, so distances lie in 0 .. span.
routing_code narrow_code(std::mt19937_64& random, std::uint64_t span) {
  routing_code code{};
  for (std::uint64_t bit = 0; bit < span; ++bit) {
    // Each of the first span bits is set with one chance in two; bit k lands in word k / 64.
    code.words[bit / 64] |= (random() & 1) << (bit % 64);
  }
  return code;
}

// Neighbour lists must match in order, not only as sets, so any tie decided differently fails
// here.
void expect_graph_equals_model(const routing_graph& graph, const model_graph& model) {
  ASSERT_EQ(graph.layer_count(), model.layers.size());
  EXPECT_EQ(graph.entry_point, model.entry_point);
  EXPECT_EQ(graph.node_count, model.node_count);
  for (std::uint64_t l = 0; l < model.layers.size(); ++l) {
    const model_layer& expected = model.layers[l];
    ASSERT_EQ(graph.layers[l].nodes.length(), expected.slots.size()) << "layer " << l;
    for (std::uint64_t p = 0; p < expected.slots.size(); ++p) {
      const graph_node& node = graph.layers[l].nodes[p];
      ASSERT_EQ(node.slot, expected.slots[p]);
      ASSERT_EQ(std::vector<std::uint64_t>(node.neighbors, node.neighbors + node.neighbor_count),
                expected.lists[p])
          << "layer " << l << ", slot " << node.slot;
    }
  }
}

TEST(GraphInsert, EqualsAPlainModelOfItsStepsWhereTiesAreEverywhere) {
  constexpr std::uint64_t slot_count = 1500;
  // With 6 bits there are only 64 codes for 1500 slots, so identical codes and equal distances are
  // common.
  for (std::uint64_t span : {6, 12, 40}) {
    for (std::uint64_t ef : {32, 45}) {
      SCOPED_TRACE(testing::Message() << "codes over " << span << " bits, ef " << ef);
      std::mt19937_64 random(span * 100 + ef);
      routing_graph graph;
      graph.ef_construction = ef;
      model_graph model;
      model.ef_construction = ef;
      model.slot_limit = slot_count;
      for (std::uint64_t slot = 0; slot < slot_count; ++slot) {
        const routing_code code = narrow_code(random, span);
        // One node in nine above the base, so the upper layers fill their lists too.
        const std::uint64_t level = random() % 9 == 0 ? 1 + random() % 3 : 0;
        // The graph and the model get the same slot, code and level in the same order.
        ASSERT_EQ(graph_insert(graph, slot, code, level), error::none);
        model.insert(slot, code, level);
      }
      expect_graph_equals_model(graph, model);
    }
  }
}

}  // namespace
}  // namespace nembra
