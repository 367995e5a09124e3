// A copy of everything a graph holds that its users can see, for checking that a failed
// operation left a graph exactly as it was.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "graph/graph_storage.h"

namespace nembra::test {

struct node_snapshot {
  std::uint64_t slot;
  std::vector<std::uint64_t> code;
  std::vector<std::uint64_t> neighbors;  // the entries in use only

  bool operator==(const node_snapshot&) const = default;
};

struct layer_snapshot {
  std::vector<node_snapshot> nodes;
  std::vector<std::vector<std::uint64_t>> codes;
  std::map<std::uint64_t, std::uint32_t> position_map;
  int is_base;

  bool operator==(const layer_snapshot&) const = default;
};

// Layers, entry_point, node_count and ef_construction; neither capacities nor the insert
// scratch.
struct graph_snapshot {
  std::vector<layer_snapshot> layers;
  std::uint64_t entry_point;
  std::uint64_t node_count;
  std::uint64_t ef_construction;

  bool operator==(const graph_snapshot&) const = default;
};

graph_snapshot snapshot_of(const routing_graph& graph);

}  // namespace nembra::test
