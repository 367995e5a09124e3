// Searches on one layer of the routing graph by Hamming distance between routing codes: a
// greedy walk to a local minimum and a best-first beam search. Hamming distances take few
// values, so ties are frequent; the heap rules below and the stable sort fix the order of equal
// distances, and that order decides which candidates every caller keeps. Neither search reads
// a node's own `slot` or `code`: codes come from the layer's packed `codes` list at the slot's
// layer_position.
#pragma once

#include <cstdint>

#include "base/build.h"
#include "graph/graph_storage.h"
#include "graph/routing_code.h"

#if defined(__POPCNT__)
#include <immintrin.h>
#else
#include <emmintrin.h>
#endif

namespace nembra {

// Number of differing bits over the whole code, with the CPU level's instructions: at
// x86-64-v3 and v4 a table count of 256 (or, with AVX-512, 512) bits at a time, which keeps
// three vector ports busy where POPCNT has one (POPCNT for codes that are not a whole number
// of 256 bits); a bit-parallel SSE2 count at baseline. Byte counts add up at most 8 per chunk,
// and no code has 32 chunks, so no byte overflows before the final sum. The tests hold it
// equal to the plain count (reference/hamming_distance_reference.h).
inline std::uint32_t hamming_distance(const routing_code& a, const routing_code& b) {
  static_assert(routing_word_count % 2 == 0, "codes are counted two words at a time");
  static_assert(routing_word_count / 4 * 8 < 256, "byte counts of all chunks fit in a byte");
#if defined(__AVX512BW__)
  if constexpr (routing_word_count % 8 == 0) {
    // The nibble counts 0, 1, 1, 2, ..., 4 in every 128-bit lane (built without the broadcast
    // and reduction intrinsics, whose GCC 12 forms read undefined registers).
    const __m512i table = _mm512_set4_epi32(0x04030302, 0x03020201, 0x03020201, 0x02010100);
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    __m512i byte_counts = _mm512_setzero_si512();
#pragma GCC unroll 8
    for (std::uint64_t w = 0; w < routing_word_count; w += 8) {
      const __m512i x =
          _mm512_xor_si512(_mm512_loadu_si512(a.words + w), _mm512_loadu_si512(b.words + w));
      byte_counts = _mm512_add_epi8(
          byte_counts,
          _mm512_add_epi8(_mm512_shuffle_epi8(table, _mm512_and_si512(x, nibble)),
                          _mm512_shuffle_epi8(table, _mm512_and_si512(_mm512_srli_epi16(x, 4),
                                                                      nibble))));
    }
    alignas(64) std::uint64_t sums[8];
    _mm512_store_si512(sums, _mm512_sad_epu8(byte_counts, _mm512_setzero_si512()));
    return static_cast<std::uint32_t>(sums[0] + sums[1] + sums[2] + sums[3] + sums[4] + sums[5] +
                                      sums[6] + sums[7]);
  }
#endif
#if defined(__AVX2__)
  if constexpr (routing_word_count % 4 == 0) {
    __m256i byte_counts = _mm256_setzero_si256();
#pragma GCC unroll 16
    for (std::uint64_t w = 0; w < routing_word_count; w += 4) {
      const __m256i x =
          _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.words + w)),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.words + w)));
      const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0,
                                             1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
      const __m256i nibble = _mm256_set1_epi8(0x0f);
      byte_counts = _mm256_add_epi8(
          byte_counts,
          _mm256_add_epi8(_mm256_shuffle_epi8(table, _mm256_and_si256(x, nibble)),
                          _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x, 4),
                                                                      nibble))));
    }
    const __m256i sums = _mm256_sad_epu8(byte_counts, _mm256_setzero_si256());
    const __m128i halves =
        _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si64(halves) + _mm_extract_epi64(halves, 1));
  }
#endif
#if defined(__POPCNT__)
  // Two sums, fully unrolled, so that the counts do not queue on one chain of additions.
  std::uint64_t even = 0;
  std::uint64_t odd = 0;
#pragma GCC unroll 64
  for (std::uint64_t w = 0; w < routing_word_count; w += 2) {
    even += static_cast<std::uint64_t>(_mm_popcnt_u64(a.words[w] ^ b.words[w]));
    odd += static_cast<std::uint64_t>(_mm_popcnt_u64(a.words[w + 1] ^ b.words[w + 1]));
  }
  return static_cast<std::uint32_t>(even + odd);
#else
  static_assert(routing_word_count / 2 * 8 < 256, "byte counts of all chunks fit in a byte");
  const __m128i ones = _mm_set1_epi8(0x55);
  const __m128i pairs = _mm_set1_epi8(0x33);
  const __m128i nibbles = _mm_set1_epi8(0x0f);
  // Per byte: bit counts of 2-bit, then 4-bit, then 8-bit fields, added up over all chunks
  // (at most 8 per chunk), then summed per 64-bit half by the sum of absolute differences
  // against zero.
  __m128i byte_counts = _mm_setzero_si128();
#pragma GCC unroll 64
  for (std::uint64_t w = 0; w < routing_word_count; w += 2) {
    __m128i x = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a.words + w)),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(b.words + w)));
    x = _mm_sub_epi8(x, _mm_and_si128(_mm_srli_epi16(x, 1), ones));
    x = _mm_add_epi8(_mm_and_si128(x, pairs), _mm_and_si128(_mm_srli_epi16(x, 2), pairs));
    byte_counts =
        _mm_add_epi8(byte_counts, _mm_and_si128(_mm_add_epi8(x, _mm_srli_epi16(x, 4)), nibbles));
  }
  const __m128i sums = _mm_sad_epu8(byte_counts, _mm_setzero_si128());
  const std::uint64_t low = static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums));
  const std::uint64_t high =
      static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  return static_cast<std::uint32_t>(low + high);
#endif
}

// The code of `slot` on a layer: the `codes` entry at its layer_position.
inline const routing_code& layer_code(const graph_layer& layer, std::uint64_t slot) {
  return layer.codes[layer_position(layer, slot)];
}

// A run of candidates: `entries[0 .. length)`.
struct candidate_span {
  const candidate_entry* entries;
  std::uint64_t length;
};

// Walks from `entry` to a local minimum of the distance to `query`: each pass scans the whole
// neighbour list of the current node and moves to the first neighbour with the smallest
// distance, only when it is strictly below the current one. Returns the slot where it stops.
// The layer must hold `entry` and every slot its neighbour lists reach (checked in the
// sanitizer builds). Allocates nothing.
std::uint64_t greedy_search_layer(const graph_layer& layer, const routing_code& query,
                                  std::uint64_t entry);

// Best-first search of width ef (at least 1) from `entry`. Returns between 1 and ef candidates
// by ascending distance, equal distances in the order of the beam's heap array; they live in
// scratch.beam_buffer until the scratch is next searched with, grown or released. The scratch
// must serve the layer: `visited` bits and `candidate_buffer` entries above every slot the
// search can reach, and `beam_buffer` room for ef entries or for every slot of `visited`; this
// is checked only in the sanitizer builds (base/check.h). Allocates nothing.
candidate_span beam_search_layer(const graph_layer& layer, const routing_code& query,
                                 std::uint64_t entry, std::uint64_t ef,
                                 graph_search_scratch& scratch);

// Sorts `length` entries in place by ascending distance, keeping the order of equal distances.
// Allocates nothing.
void sort_candidates_by_distance(candidate_entry* entries, std::uint64_t length);

// The two heaps of the beam search, as implicit trees in an array (children of i at 2i+1 and
// 2i+2, parent at (i-1)/2). Every comparison is strict, so at equal distances an entry stays
// where it is: these rules fix the order of ties in a beam. Swaps exchange whole entries.

namespace heap_order {

// The orders of the two heaps, as types so that every sift inlines its comparison.
struct nearer {
  bool operator()(const candidate_entry& x, const candidate_entry& y) const {
    return x.distance < y.distance;
  }
};
struct farther {
  bool operator()(const candidate_entry& x, const candidate_entry& y) const {
    return x.distance > y.distance;
  }
};

// Sifts heap[i] up while `above(entry, parent)`: strictly nearer (min-heap) or strictly
// farther (max-heap) than its parent.
template <class Above>
inline void sift_up(candidate_entry* heap, std::uint64_t i, Above above) {
  while (i > 0) {
    const std::uint64_t parent = (i - 1) / 2;
    if (!above(heap[i], heap[parent])) return;
    const candidate_entry moved = heap[parent];
    heap[parent] = heap[i];
    heap[i] = moved;
    i = parent;
  }
}

// Sifts heap[i] down among `length` entries: the left child is taken when it belongs strictly
// above the node, then the right child when it belongs strictly above the winner so far; a node
// stays above children it ties with, and a left child wins over an equal right child.
template <class Above>
inline void sift_down(candidate_entry* heap, std::uint64_t length, std::uint64_t i, Above above) {
  for (;;) {
    const std::uint64_t left = 2 * i + 1;
    const std::uint64_t right = left + 1;
    std::uint64_t best = i;
    if (left < length && above(heap[left], heap[best])) best = left;
    if (right < length && above(heap[right], heap[best])) best = right;
    if (best == i) return;
    const candidate_entry moved = heap[best];
    heap[best] = heap[i];
    heap[i] = moved;
    i = best;
  }
}

}  // namespace heap_order

// Min-heap of open candidates: adds an entry at the end and sifts it up. The caller makes sure
// there is room.
inline void candidate_heap_push(candidate_entry* heap, std::uint64_t& length,
                                candidate_entry entry) {
  heap[length] = entry;
  heap_order::sift_up(heap, length++, heap_order::nearer{});
}

// Max-heap of the beam: adds an entry at the end and sifts it up. The caller makes sure there
// is room.
inline void beam_heap_push(candidate_entry* heap, std::uint64_t& length, candidate_entry entry) {
  heap[length] = entry;
  heap_order::sift_up(heap, length++, heap_order::farther{});
}

// Removes and returns the root of a non-empty candidate heap: the last entry moves to the root
// and sifts down.
inline candidate_entry candidate_heap_pop_min(candidate_entry* heap, std::uint64_t& length) {
  const candidate_entry root = heap[0];
  --length;
  if (length > 0) {
    heap[0] = heap[length];
    heap_order::sift_down(heap, length, 0, heap_order::nearer{});
  }
  return root;
}

// Replaces the largest entry of a full beam of `length` (at least 1) entries by `entry`, whose
// distance is strictly below the root's: the last entry moves to the root and sifts down among
// the other length-1, then `entry` is written last and sifts up. It does not simply take the
// root's place: the order of ties depends on this.
inline void beam_heap_replace_max(candidate_entry* heap, std::uint64_t length,
                                  candidate_entry entry) {
  std::uint64_t rest = length - 1;
  heap[0] = heap[rest];
  heap_order::sift_down(heap, rest, 0, heap_order::farther{});
  beam_heap_push(heap, rest, entry);
}

}  // namespace nembra
