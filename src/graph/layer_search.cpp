#include "graph/layer_search.h"

#include <algorithm>
#include <cstddef>

#include "base/check.h"
#include "base/prefetch.h"

namespace nembra {

namespace {

// Where a walk finds the nodes and codes of one layer. On the base layer a slot's position is
// the slot itself; above it the position map is asked, once per slot reached, and the answer
// is carried along with the slot so that the node and the code are found without asking
// again.
template <bool is_base>
struct layer_walk {
  const graph_layer& layer;
  const graph_node* nodes = layer.nodes.data();
  const routing_code* codes = layer.codes.data();

  // The layer must hold every slot a walk reaches (checked in the sanitizer builds).
  std::uint32_t position(std::uint64_t slot) const {
    std::uint32_t p;
    if constexpr (is_base) {
      p = static_cast<std::uint32_t>(slot);
    } else {
      p = layer_position(layer, slot);
    }
    NEMBRA_CHECK(p < layer.nodes.length() && layer.nodes[p].slot == slot);
    return p;
  }
};

// The part of a node a walk reads: its count and its list.
inline void prefetch_node_list(const graph_node& node) {
  prefetch_bytes(&node.neighbor_count, sizeof node - offsetof(graph_node, neighbor_count));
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

// Entries that merge_runs_through_buffer can take: 4 KiB of stack.
constexpr std::uint64_t merge_buffer_length = 256;

// Merges the sorted runs first[0 .. left) and first[left .. left + right) into out, stably:
// an entry of the right run goes first only when it is strictly nearer.
void merge_into(const candidate_entry* first, std::uint64_t left, std::uint64_t right,
                candidate_entry* out) {
  const candidate_entry* a = first;
  const candidate_entry* const a_end = first + left;
  const candidate_entry* b = a_end;
  const candidate_entry* const b_end = b + right;
  while (a != a_end && b != b_end) *out++ = b->distance < a->distance ? *b++ : *a++;
  while (a != a_end) *out++ = *a++;
  while (b != b_end) *out++ = *b++;
}

// Merges the sorted runs of `run` entries (the last may be shorter) of at most
// merge_buffer_length entries, pass after pass, between the entries and a buffer.
void merge_runs_through_buffer(candidate_entry* entries, std::uint64_t length, std::uint64_t run) {
  candidate_entry buffer[merge_buffer_length];
  candidate_entry* from = entries;
  candidate_entry* to = buffer;
  for (; run < length; run *= 2) {
    for (std::uint64_t a = 0; a < length; a += 2 * run) {
      const std::uint64_t left = std::min(run, length - a);
      merge_into(from + a, left, std::min(run, length - a - left), to + a);
    }
    std::swap(from, to);
  }
  if (from != entries) std::copy(from, from + length, entries);
}

// Most runs in order that merge_natural_runs takes on. A full list's back-link sorts its 32
// neighbours and the new slot: after the list's last reselection they form two runs by
// ascending distance (its diverse picks, then its fills) and the new slot a third.
constexpr std::uint64_t natural_run_limit = 4;

// Sorts at most merge_buffer_length entries that form at most natural_run_limit runs of
// non-descending distance by merging the runs, left before right on ties (which keeps the
// sort stable), through a buffer on the stack. Returns false, having changed nothing, for
// entries of more runs.
bool merge_natural_runs(candidate_entry* entries, std::uint64_t length) {
  std::uint64_t ends[natural_run_limit];
  std::uint64_t runs = 0;
  for (std::uint64_t i = 1; i <= length; ++i) {
    if (i == length || entries[i].distance < entries[i - 1].distance) {
      if (runs == natural_run_limit) return false;
      ends[runs++] = i;
    }
  }
  candidate_entry buffer[merge_buffer_length];
  candidate_entry* from = entries;
  candidate_entry* to = buffer;
  while (runs > 1) {
    std::uint64_t merged = 0;
    for (std::uint64_t r = 0; r < runs; r += 2) {
      const std::uint64_t start = r == 0 ? 0 : ends[r - 1];
      const std::uint64_t middle = ends[r];
      const std::uint64_t end = r + 1 < runs ? ends[r + 1] : middle;
      merge_into(from + start, middle - start, end - middle, to + start);
      ends[merged++] = end;
    }
    runs = merged;
    std::swap(from, to);
  }
  if (from != entries) std::copy(from, from + length, entries);
  return true;
}

}  // namespace

namespace {

// greedy_search_layer on a layer whose kind (base or not) is known at compile time.
template <bool is_base>
std::uint64_t greedy_search(const graph_layer& layer, const routing_code& query,
                            std::uint64_t entry) {
  const layer_walk<is_base> walk{layer};
  std::uint64_t current = entry;
  std::uint32_t current_position = walk.position(entry);
  std::uint32_t best = hamming_distance(query, walk.codes[current_position]);
  for (;;) {
    const graph_node& node = walk.nodes[current_position];
    const std::uint32_t count = node.neighbor_count;
    // Every neighbour's code is asked for before the first distance is taken, so that their
    // loads overlap.
    std::uint32_t positions[max_degree];
    for (std::uint32_t i = 0; i < count; ++i) {
      positions[i] = walk.position(node.neighbors[i]);
      prefetch_object(walk.codes[positions[i]]);
    }
    // The whole list is scanned against the best distance so far, so a pass ends on the first
    // neighbour of smallest distance, and only a strictly smaller one moves the walk.
    std::uint32_t next = count;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t d = hamming_distance(query, walk.codes[positions[i]]);
      if (d < best) {
        best = d;
        next = i;
      }
    }
    if (next == count) return current;
    current = node.neighbors[next];
    current_position = positions[next];
  }
}

// beam_search_layer on a layer whose kind is known at compile time. The order of its steps is
// arranged for the memory system, never for the result: each expansion first marks the
// unvisited neighbours and asks for their codes, all at once, then takes their distances in
// list order; and a node whose slot enters the candidate heap is asked for as it enters, so
// that its list is near when it is expanded. Marking a list's new neighbours before any of
// their distances is taken gives the same marks, in the same order, as marking each one just
// before its distance: the distances and heaps never read the marks.
template <bool is_base>
candidate_span beam_search(const graph_layer& layer, const routing_code& query,
                           std::uint64_t entry, std::uint64_t ef,
                           graph_search_scratch& scratch) {
  const layer_walk<is_base> walk{layer};
  bitset& visited = scratch.visited;
  candidate_entry* const candidates = scratch.candidate_buffer.data();
  candidate_entry* const beam = scratch.beam_buffer.data();
  std::uint64_t candidate_count = 0;
  std::uint64_t beam_count = 0;
  // The scratch must serve the search (graph_search_scratch): a beam holds each slot below the
  // visited set's length at most once, and the visited marks check the slots.
  NEMBRA_CHECK(ef >= 1 && std::min(ef, visited.bit_length()) <= scratch.beam_buffer.length());
  NEMBRA_CHECK(visited.bit_length() <= scratch.candidate_buffer.length());
  visited.clear_all();

  const candidate_entry start{entry, hamming_distance(query, walk.codes[walk.position(entry)])};
  visited.set(entry);
  candidate_heap_push(candidates, candidate_count, start);
  beam_heap_push(beam, beam_count, start);

  while (candidate_count != 0) {
    const candidate_entry c = candidate_heap_pop_min(candidates, candidate_count);
    // A candidate as far as the beam's farthest is still expanded; only a farther one ends the
    // search, since no open candidate can then improve a full beam.
    if (beam_count == ef && c.distance > beam[0].distance) break;
    const graph_node& node = walk.nodes[walk.position(c.slot)];
    // Marked once reached, taken or not: a neighbour turned down is never looked at again.
    std::uint32_t fresh[max_degree];
    std::uint32_t fresh_positions[max_degree];
    std::uint32_t fresh_count = 0;
    const std::uint32_t count = node.neighbor_count;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t u = node.neighbors[i];
      if (visited.test(u)) continue;
      visited.set(u);
      const std::uint32_t position = walk.position(u);
      prefetch_object(walk.codes[position]);
      fresh[fresh_count] = u;
      fresh_positions[fresh_count++] = position;
    }
    for (std::uint32_t i = 0; i < fresh_count; ++i) {
      const candidate_entry reached{fresh[i], hamming_distance(query, walk.codes[fresh_positions[i]])};
      if (beam_count < ef) {
        beam_heap_push(beam, beam_count, reached);
      } else if (reached.distance < beam[0].distance) {
        beam_heap_replace_max(beam, beam_count, reached);
      } else {
        continue;
      }
      prefetch_node_list(walk.nodes[fresh_positions[i]]);
      candidate_heap_push(candidates, candidate_count, reached);
    }
  }
  sort_candidates_by_distance(beam, beam_count);
  return {beam, beam_count};
}

}  // namespace

std::uint64_t greedy_search_layer(const graph_layer& layer, const routing_code& query,
                                  std::uint64_t entry) {
  return layer.is_base ? greedy_search<true>(layer, query, entry)
                       : greedy_search<false>(layer, query, entry);
}

candidate_span beam_search_layer(const graph_layer& layer, const routing_code& query,
                                 std::uint64_t entry, std::uint64_t ef,
                                 graph_search_scratch& scratch) {
  return layer.is_base ? beam_search<true>(layer, query, entry, ef, scratch)
                       : beam_search<false>(layer, query, entry, ef, scratch);
}

void sort_candidates_by_distance(candidate_entry* entries, std::uint64_t length) {
  if (length <= merge_buffer_length && merge_natural_runs(entries, length)) return;
  // Insertion-sorted blocks, then bottom-up merges of ever larger runs: through a buffer on
  // the stack while the entries fit it (every beam of insertion, and of searches up to that
  // width), in place beyond.
  constexpr std::uint64_t block = 20;
  for (std::uint64_t a = 0; a < length; a += block) {
    insertion_sort(entries + a, std::min(block, length - a));
  }
  if (length <= merge_buffer_length) {
    merge_runs_through_buffer(entries, length, block);
    return;
  }
  for (std::uint64_t run = block; run < length; run *= 2) {
    for (std::uint64_t a = 0; a + run < length; a += 2 * run) {
      merge_in_place(entries, a, a + run, std::min(a + 2 * run, length));
    }
  }
}

}  // namespace nembra
