/*
 * Implements the bounded min-heap. Push and pop keep the heap order by sifting, and offer combines
 * them to keep the capacity best scores. Drain turns the heap into a descending array in place,
 * writing each popped minimum into the position its pop vacated.
 */
#include "search/topk_heap.h"

#include <utility>

#include "base/check.h"

namespace nembra {
namespace {

void sift_up(topk_heap& heap, std::uint64_t i) {
  result_entry* e = heap.entries;
  while (i > 0) {
    const std::uint64_t parent = (i - 1) / 2;
    // Stops at a parent of equal score: only a strictly lower score moves up.
    if (!ranks_below(e[i].score, e[parent].score)) return;
    std::swap(e[parent], e[i]);
    i = parent;
  }
}

void sift_down(topk_heap& heap, std::uint64_t i) {
  result_entry* e = heap.entries;
  for (;;) {
    std::uint64_t lowest = i;
    const std::uint64_t left = 2 * i + 1;
    const std::uint64_t right = 2 * i + 2;
    // Left is tested first, and right replaces it only when strictly lower, so equal children
    // resolve to the left.
    if (left < heap.len && ranks_below(e[left].score, e[lowest].score)) lowest = left;
    if (right < heap.len && ranks_below(e[right].score, e[lowest].score)) lowest = right;
    if (lowest == i) return;
    std::swap(e[i], e[lowest]);
    i = lowest;
  }
}

}  // namespace

void topk_heap_push(topk_heap& heap, result_entry entry) {
  NEMBRA_CHECK(heap.len < heap.capacity);
  heap.entries[heap.len] = entry;
  ++heap.len;
  sift_up(heap, heap.len - 1);
}

bool topk_heap_pop_min(topk_heap& heap, result_entry& out) {
  if (heap.len == 0) return false;
  out = heap.entries[0];
  --heap.len;
  if (heap.len > 0) {
    heap.entries[0] = heap.entries[heap.len];
    sift_down(heap, 0);
  }
  return true;
}

void topk_heap_offer(topk_heap& heap, result_entry entry) {
  if (heap.len < heap.capacity) {
    topk_heap_push(heap, entry);
    return;
  }
  // The len > 0 test guards a zero-capacity heap, whose entries[0] must not be read; such a heap
  // drops every offer.
  if (heap.len > 0 && ranks_below(heap.entries[0].score, entry.score)) {
    result_entry dropped;
    static_cast<void>(topk_heap_pop_min(heap, dropped));
    topk_heap_push(heap, entry);
  }
}

std::uint64_t topk_heap_drain(topk_heap& heap) {
  // Example: a heap holding 1, 3 and 2 pops 1 into position 2, then 2 into position 1, then 3 into
  // position 0, leaving 3, 2, 1.
  const std::uint64_t count = heap.len;
  result_entry lowest;
  while (topk_heap_pop_min(heap, lowest)) heap.entries[heap.len] = lowest;
  return count;
}

}  // namespace nembra
