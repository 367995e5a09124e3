// Indexes for tests: new indexes without the cost of drawing their matrices each time, random
// vectors, and a copy of everything an index holds that a search or a save can see, for
// checking that a failed operation left an index exactly as it was.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "graph_snapshot.h"
#include "index/index_record.h"
#include "nembra.h"

namespace nembra::test {

struct index_deleter {
  void operator()(nembra_index* index) const { nembra_index_destroy(index); }
};
using owned_index = std::unique_ptr<nembra_index, index_deleter>;

// The seeds whose new index is made once per test program, before the first test, by
// nembra_index_create(0, seed). Drawing the rotation takes about a second at the largest dim.
inline constexpr std::uint64_t prototype_seeds[] = {1, 2};

// A new index equal to what nembra_index_create(0, seed) returns: a copy of the prototype of
// that seed (another seed is created, slowly). Fails the calling test when memory runs out.
owned_index new_index(std::uint64_t seed = prototype_seeds[0]);

// A slot's node level: the highest layer of the graph that holds it.
std::uint64_t level_of(const routing_graph& graph, std::uint64_t slot);

// dim values drawn from a unit Gaussian.
std::vector<float> gaussian_vector(std::mt19937_64& random);

// Gives `index` standardisation statistics drawn from `seed` (trained_flag 1): means of about
// 0.1 in size, deviations from 0.5 up.
void set_standardization(index_record& index, std::uint64_t seed);

// A record's fields, f32 values as their bit patterns (so NaN equals NaN).
struct record_snapshot {
  std::uint64_t id;
  std::vector<std::uint32_t> code_words;
  std::uint32_t sigma, mu, correction;

  bool operator==(const record_snapshot&) const = default;
};

record_snapshot snapshot_of(const vector_record& record);

// Records, stores, graph (layers with nodes, codes and position maps, entry point, node count),
// id map, deleted slots and counters; neither capacities, nor scratch contents, nor level_rng.
struct index_snapshot {
  std::vector<record_snapshot> records;
  std::vector<std::uint32_t> f32_vectors;
  std::vector<std::int8_t> int8_vectors;
  std::vector<std::uint32_t> int8_scales;
  graph_snapshot graph;
  std::map<std::uint64_t, std::uint64_t> id_map;
  std::uint64_t deleted_bit_length;
  std::vector<std::uint64_t> deleted_words;
  std::uint64_t live_count;
  int storage_kind, trained_flag;

  bool operator==(const index_snapshot&) const = default;
};

index_snapshot snapshot_of(const index_record& index);

}  // namespace nembra::test
