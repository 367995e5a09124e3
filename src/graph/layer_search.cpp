#include "graph/layer_search.h"

#include <algorithm>

namespace nembra {

namespace {

inline std::uint32_t distance_to(const graph_layer& layer, const routing_code& query,
                                 std::uint64_t slot) {
  return hamming_distance(query, layer_code(layer, slot));
}

// Asks for every cache line of the neighbours' codes before their distances are taken. On a
// layer above the base each prefetch costs a position-map lookup, repeated for the distance.
inline void prefetch_neighbor_codes(const graph_layer& layer, const graph_node& node) {
  for (std::uint32_t i = 0; i < node.neighbor_count; ++i) {
    const char* first = reinterpret_cast<const char*>(&layer_code(layer, node.neighbors[i]));
    for (std::uint64_t offset = 0; offset < sizeof(routing_code); offset += 64) {
      __builtin_prefetch(first + offset);
    }
    // A code need not start on a cache line, so its last byte may lie one line further.
    __builtin_prefetch(first + sizeof(routing_code) - 1);
  }
}

// Stable sort of short runs: each entry moves left past strictly larger distances only.
void insertion_sort(candidate_entry* entries, std::uint64_t length) {
  for (std::uint64_t i = 1; i < length; ++i) {
    const candidate_entry moving = entries[i];
    std::uint64_t j = i;
    for (; j > 0 && moving.distance < entries[j - 1].distance; --j) entries[j] = entries[j - 1];
    entries[j] = moving;
  }
}

// Merges the sorted runs [a, m) and [m, b) in place and stably, without a buffer (the
// SymMerge of Kim and Kutzner): a binary search finds the split that divides both runs
// symmetrically around the middle, one rotation brings the halves together, and the two
// halves are merged recursively. Recursion depth is logarithmic in b - a.
void merge_in_place(candidate_entry* e, std::uint64_t a, std::uint64_t m, std::uint64_t b) {
  if (a >= m || m >= b) return;
  if (m - a == 1) {
    // One entry on the left: it moves past every right entry that is strictly nearer and
    // stays ahead of its equals.
    std::uint64_t lo = m, hi = b;
    while (lo < hi) {
      const std::uint64_t h = lo + (hi - lo) / 2;
      if (e[h].distance < e[a].distance)
        lo = h + 1;
      else
        hi = h;
    }
    std::rotate(e + a, e + a + 1, e + lo);
    return;
  }
  if (b - m == 1) {
    // One entry on the right: it moves before every left entry that is strictly farther and
    // stays behind its equals.
    std::uint64_t lo = a, hi = m;
    while (lo < hi) {
      const std::uint64_t h = lo + (hi - lo) / 2;
      if (!(e[m].distance < e[h].distance))
        lo = h + 1;
      else
        hi = h;
    }
    std::rotate(e + lo, e + m, e + m + 1);
    return;
  }
  const std::uint64_t mid = a + (b - a) / 2;
  const std::uint64_t n = mid + m;
  std::uint64_t start = m > mid ? n - b : a;
  std::uint64_t r = m > mid ? mid : m;
  const std::uint64_t p = n - 1;
  while (start < r) {
    const std::uint64_t c = start + (r - start) / 2;
    if (!(e[p - c].distance < e[c].distance))
      start = c + 1;
    else
      r = c;
  }
  const std::uint64_t end = n - start;
  if (start < m && m < end) std::rotate(e + start, e + m, e + end);
  merge_in_place(e, a, start, mid);
  merge_in_place(e, mid, end, b);
}

}  // namespace

std::uint64_t greedy_search_layer(const graph_layer& layer, const routing_code& query,
                                  std::uint64_t entry) {
  std::uint64_t current = entry;
  std::uint32_t best = distance_to(layer, query, entry);
  for (;;) {
    const graph_node& node = layer.nodes[layer_position(layer, current)];
    prefetch_neighbor_codes(layer, node);
    // The whole list is scanned against the best distance so far, so a pass ends on the first
    // neighbour of smallest distance, and only a strictly smaller one moves the walk.
    std::uint64_t next = current;
    for (std::uint32_t i = 0; i < node.neighbor_count; ++i) {
      const std::uint32_t d = distance_to(layer, query, node.neighbors[i]);
      if (d < best) {
        best = d;
        next = node.neighbors[i];
      }
    }
    if (next == current) return current;
    current = next;
  }
}

candidate_span beam_search_layer(const graph_layer& layer, const routing_code& query,
                                 std::uint64_t entry, std::uint64_t ef,
                                 graph_search_scratch& scratch) {
  bitset& visited = scratch.visited;
  candidate_entry* const candidates = scratch.candidate_buffer;
  candidate_entry* const beam = scratch.beam_buffer;
  std::uint64_t candidate_count = 0;
  std::uint64_t beam_count = 0;
  visited.clear_all();

  const candidate_entry start{entry, distance_to(layer, query, entry)};
  visited.set(entry);
  candidate_heap_push(candidates, candidate_count, start);
  beam_heap_push(beam, beam_count, start);

  while (candidate_count != 0) {
    const candidate_entry c = candidate_heap_pop_min(candidates, candidate_count);
    // A candidate as far as the beam's farthest is still expanded; only a farther one ends the
    // search, since no open candidate can then improve a full beam.
    if (beam_count == ef && c.distance > beam[0].distance) break;
    const graph_node& node = layer.nodes[layer_position(layer, c.slot)];
    prefetch_neighbor_codes(layer, node);
    for (std::uint32_t i = 0; i < node.neighbor_count; ++i) {
      const std::uint64_t u = node.neighbors[i];
      // Marked once reached, taken or not: a neighbour turned down is never looked at again.
      if (visited.test(u)) continue;
      visited.set(u);
      const candidate_entry reached{u, distance_to(layer, query, u)};
      if (beam_count < ef) {
        beam_heap_push(beam, beam_count, reached);
      } else if (reached.distance < beam[0].distance) {
        beam_heap_replace_max(beam, beam_count, reached);
      } else {
        continue;
      }
      candidate_heap_push(candidates, candidate_count, reached);
    }
  }
  sort_candidates_by_distance(beam, beam_count);
  return {beam, beam_count};
}

void sort_candidates_by_distance(candidate_entry* entries, std::uint64_t length) {
  // Insertion-sorted blocks, then bottom-up in-place merges of ever larger runs.
  constexpr std::uint64_t block = 20;
  for (std::uint64_t a = 0; a < length; a += block) {
    insertion_sort(entries + a, std::min(block, length - a));
  }
  for (std::uint64_t run = block; run < length; run *= 2) {
    for (std::uint64_t a = 0; a + run < length; a += 2 * run) {
      merge_in_place(entries, a, a + run, std::min(a + 2 * run, length));
    }
  }
}

}  // namespace nembra
