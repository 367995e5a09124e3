// Indexes for tests: new indexes without the cost of drawing their matrices each time, random
// vectors, and a copy of everything an index holds that a search or a save can see, for
// checking that a failed operation left an index exactly as it was.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <type_traits>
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

// Every member of the record that additions, removals and loads change (member_role::contents
// of for_each_owned_member: records, graph, stores, id map, deleted slots) and the counters;
// neither capacities, nor the matrices and statistics, nor scratch contents, nor level_rng.
struct index_snapshot {
  graph_snapshot graph;  // layers with nodes, codes and position maps, entry point, node count
  // Each other contents member in list order, as u64 words: f32 values as their bit patterns
  // (so NaN equals NaN), a map as its (key, value) pairs by key, a bitset as its bit length
  // and words.
  std::vector<std::vector<std::uint64_t>> members;
  std::uint64_t live_count;
  int storage_kind, trained_flag;

  bool operator==(const index_snapshot&) const = default;

  // The words of one contents member other than the graph, such as &index_record::records.
  template <class Member>
  const std::vector<std::uint64_t>& of(Member index_record::*wanted) const {
    std::size_t position = 0;
    std::size_t found = members.size();
    for_each_owned_member([&](auto member, member_role role) {
      if constexpr (!std::is_same_v<decltype(member), routing_graph index_record::*>) {
        if (role != member_role::contents) return;
        if constexpr (std::is_same_v<decltype(member), Member index_record::*>) {
          if (member == wanted) found = position;
        }
        ++position;
      }
    });
    return members.at(found);
  }
};

index_snapshot snapshot_of(const index_record& index);

// The entries of the index's id map: id -> slot.
std::map<std::uint64_t, std::uint64_t> id_map_entries(const index_record& index);

}  // namespace nembra::test
