// Bounded selection of the best-scoring entries: a min-heap on score over storage its user
// provides. Every comparison is strict (ranks_below), so an entry never displaces one of equal
// score, and the order among equal scores is the one these exact mechanics give (callers rely
// on it for ties). A NaN score ranks below every number: it never displaces anything, and a
// NaN already held is the first entry any number displaces, so it is kept only while fewer
// entries than the capacity were offered, and drained last.
#pragma once

#include <cmath>
#include <cstdint>

namespace nembra {

// The order of scores: a below b when a < b, or when a is NaN and b is not. NaNs are equal to
// one another; between numbers this is plain <, so finite and infinite scores keep their order
// and their ties.
inline bool ranks_below(float a, float b) { return a < b || (std::isnan(a) && !std::isnan(b)); }

// An id (or, inside a re-rank pool, a slot) with its score; higher scores are better.
struct result_entry {
  std::uint64_t id;
  float score;
};

// From this many entries on, the byte size of an array of result entries (16 bytes each)
// cannot be represented: the bound of a context's re-rank pool (its ef) and of a batch's
// staging rows (nq x k).
inline constexpr std::uint64_t unrepresentable_result_entries = std::uint64_t{1} << 60;
static_assert(sizeof(result_entry) == 16);

// entries[0] is the root (lowest score); the children of position i are 2i+1 and 2i+2.
// `entries` has room for `capacity` entries and the heap holds the first `len` of them.
struct topk_heap {
  result_entry* entries;
  std::uint64_t capacity;
  std::uint64_t len;
};

// A heap over `storage` (room for `capacity` entries), holding nothing.
inline topk_heap topk_heap_over(result_entry* storage, std::uint64_t capacity) {
  return {storage, capacity, 0};
}

// Adds an entry and sifts it up while it ranks strictly below its parent. The caller ensures
// len < capacity.
void topk_heap_push(topk_heap& heap, result_entry entry);

// Removes the root into `out` and returns true, or returns false when the heap is empty. The
// last entry takes the root's place and sifts down to the child that ranks strictly below it,
// the left child when both do and neither ranks below the other.
bool topk_heap_pop_min(topk_heap& heap, result_entry& out);

// Pushes while there is room; when full, replaces the minimum only by an entry it ranks
// strictly below (pop, then push): a greater score, or any number when the minimum is NaN.
// Otherwise the entry is dropped.
void topk_heap_offer(topk_heap& heap, result_entry entry);

// Empties the heap, storing each popped minimum at the position its pop freed, so that
// entries[0..n-1] end in descending score. Returns n, the number of entries it held.
std::uint64_t topk_heap_drain(topk_heap& heap);

}  // namespace nembra
