#include "search/approximate_scores.h"

#include <immintrin.h>

#include "search/scoring.h"

#if defined(__AVX512F__) && !defined(__clang__)
// GCC 12's AVX-512 intrinsics fill their unused merge operands from the self-initialised
// _mm512_undefined_* values, which -Wmaybe-uninitialized reports once they are inlined here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace nembra {
namespace {

// Code words are read eight at a time, so a dimension block is 64 dimensions.
static_assert(code_word_count % 8 == 0);

#if defined(__AVX2__)

// out[k * stride + i] = records[i]->code_words[w0 + k] for i, k < 8: the eight code words of
// eight records turned so that each row holds one word of every record.
inline void transpose_code_words(const vector_record* const* records, std::uint64_t w0,
                                 std::uint32_t* out, std::uint64_t stride) {
  __m256 r[8];
  for (int i = 0; i < 8; ++i) {
    r[i] = _mm256_castsi256_ps(
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(records[i]->code_words + w0)));
  }
  // Pairs, then quads, within each 128-bit half; then the halves are exchanged.
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xee);
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xee);
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xee);
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xee);
  const __m256 rows[8] = {
      _mm256_permute2f128_ps(s0, s4, 0x20), _mm256_permute2f128_ps(s1, s5, 0x20),
      _mm256_permute2f128_ps(s2, s6, 0x20), _mm256_permute2f128_ps(s3, s7, 0x20),
      _mm256_permute2f128_ps(s0, s4, 0x31), _mm256_permute2f128_ps(s1, s5, 0x31),
      _mm256_permute2f128_ps(s2, s6, 0x31), _mm256_permute2f128_ps(s3, s7, 0x31)};
  for (int k = 0; k < 8; ++k) _mm256_storeu_ps(reinterpret_cast<float*>(out + k * stride), rows[k]);
}

#if defined(__AVX512F__)
// Sixteen candidates per register. The row is held twice, so the permute, which reads four
// index bits, selects the same value whatever bit 3 (the next code's low bit) is.
constexpr std::uint64_t lane_count = 16;
constexpr std::uint64_t widest_group_count = 2;
using sum_vector = __m512;
using index_vector = __m512i;
inline sum_vector zero_sums() { return _mm512_setzero_ps(); }
inline index_vector load_indices(const std::uint32_t* p) { return _mm512_loadu_si512(p); }
inline index_vector next_code(index_vector v) { return _mm512_srli_epi32(v, 3); }
inline sum_vector load_row(const float* row) {
  return _mm512_broadcast_f32x8(_mm256_loadu_ps(row));
}
inline sum_vector add_selected(sum_vector sums, sum_vector row, index_vector codes) {
  return _mm512_add_ps(sums, _mm512_permutexvar_ps(codes, row));
}
inline void store_sums(float* out, sum_vector sums) { _mm512_storeu_ps(out, sums); }
#else
// Eight candidates per register; the permute reads the three low index bits, the code.
constexpr std::uint64_t lane_count = 8;
constexpr std::uint64_t widest_group_count = 2;
using sum_vector = __m256;
using index_vector = __m256i;
inline sum_vector zero_sums() { return _mm256_setzero_ps(); }
inline index_vector load_indices(const std::uint32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline index_vector next_code(index_vector v) { return _mm256_srli_epi32(v, 3); }
inline sum_vector load_row(const float* row) { return _mm256_loadu_ps(row); }
inline sum_vector add_selected(sum_vector sums, sum_vector row, index_vector codes) {
  return _mm256_add_ps(sums, _mm256_permutevar8x32_ps(row, codes));
}
inline void store_sums(float* out, sum_vector sums) { _mm256_storeu_ps(out, sums); }
#endif

// Table sums of groups x lane_count records, one lane each. The groups share each row load
// and keep independent chains of additions in flight; two groups measured fastest at both
// widths (more spill registers).
template <std::uint64_t groups>
void table_sums(const vector_record* const* records, const float* table, float* sums) {
  constexpr std::uint64_t count = groups * lane_count;
  alignas(64) std::uint32_t words[8][count];
  sum_vector acc[groups];
  for (std::uint64_t g = 0; g < groups; ++g) acc[g] = zero_sums();
  for (std::uint64_t w0 = 0; w0 < code_word_count; w0 += 8) {
    for (std::uint64_t i = 0; i < count; i += 8) {
      transpose_code_words(records + i, w0, &words[0][i], count);
    }
    for (std::uint64_t k = 0; k < 8; ++k) {
      index_vector codes[groups];
      for (std::uint64_t g = 0; g < groups; ++g) codes[g] = load_indices(&words[k][g * lane_count]);
      const float* rows = table + 64 * (w0 + k);
      for (std::uint64_t j = 0; j < 8; ++j) {
        const sum_vector row = load_row(rows + 8 * j);
        for (std::uint64_t g = 0; g < groups; ++g) {
          acc[g] = add_selected(acc[g], row, codes[g]);
          codes[g] = next_code(codes[g]);
        }
      }
    }
  }
  for (std::uint64_t g = 0; g < groups; ++g) store_sums(sums + g * lane_count, acc[g]);
}

#else

// Baseline: no lane-crossing permute, so eight candidates advance as eight scalar chains,
// which still overlap their additions.
constexpr std::uint64_t lane_count = 8;
constexpr std::uint64_t widest_group_count = 1;

template <std::uint64_t groups>
void table_sums(const vector_record* const* records, const float* table, float* sums) {
  constexpr std::uint64_t count = groups * lane_count;
  float acc[count] = {};
  for (std::uint64_t d = 0; d < dim; ++d) {
    const float* row = table + 8 * d;
    const std::uint64_t word = d / 8;
    const std::uint32_t shift = 3 * (d % 8);
    for (std::uint64_t i = 0; i < count; ++i) {
      acc[i] = acc[i] + row[(records[i]->code_words[word] >> shift) & 7];
    }
  }
  for (std::uint64_t i = 0; i < count; ++i) sums[i] = acc[i];
}

#endif

constexpr std::uint64_t widest_block = widest_group_count * lane_count;

// Table sums of `count` records (1..widest_block); lanes past count repeat the last record.
void block_table_sums(const vector_record* const* records, std::uint64_t count, const float* table,
                      float* sums) {
  if constexpr (widest_group_count == 2) {
    if (count > lane_count) return table_sums<2>(records, table, sums);
  }
  table_sums<1>(records, table, sums);
}

}  // namespace

void approximate_scores(const vector_record* records, const std::uint64_t* slots,
                        std::uint64_t count, const float* table, float mean_term, float weight_sum,
                        float* scores) {
  const vector_record* block[widest_block];
  alignas(64) float sums[widest_block];
  for (std::uint64_t first = 0; first < count; first += widest_block) {
    const std::uint64_t n = count - first < widest_block ? count - first : widest_block;
    for (std::uint64_t i = 0; i < widest_block; ++i) {
      block[i] = &records[slots[first + (i < n ? i : n - 1)]];
    }
    block_table_sums(block, n, table, sums);
    for (std::uint64_t i = 0; i < n; ++i) {
      scores[first + i] = combine_approximate_score(*block[i], sums[i], mean_term, weight_sum);
    }
  }
}

}  // namespace nembra
