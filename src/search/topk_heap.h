// Bounded selection of the best-scoring entries: a min-heap on score over storage its user
// provides. Every comparison is strict and a comparison with NaN is false, so an entry never
// displaces one of equal score, a NaN score never displaces anything, and the order among
// equal scores is the one these exact mechanics give (callers rely on it for ties).
#pragma once

#include <cstdint>

namespace nembra {

// An id (or, inside a re-rank pool, a slot) with its score; higher scores are better.
struct result_entry {
  std::uint64_t id;
  float score;
};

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

// Adds an entry and sifts it up while its parent scores strictly higher. The caller ensures
// len < capacity.
void topk_heap_push(topk_heap& heap, result_entry entry);

// Removes the root into `out` and returns true, or returns false when the heap is empty. The
// last entry takes the root's place and sifts down to the child that scores strictly lower,
// the left child when both do by the same amount.
bool topk_heap_pop_min(topk_heap& heap, result_entry& out);

// Pushes while there is room; when full, replaces the minimum only by a strictly greater
// score (pop, then push). Otherwise the entry is dropped.
void topk_heap_offer(topk_heap& heap, result_entry entry);

// Empties the heap, storing each popped minimum at the position its pop freed, so that
// entries[0..n-1] end in descending score. Returns n, the number of entries it held.
std::uint64_t topk_heap_drain(topk_heap& heap);

}  // namespace nembra
