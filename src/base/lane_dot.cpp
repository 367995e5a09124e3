#include "base/lane_dot.h"

#include <immintrin.h>

namespace nembra {

#if defined(__AVX2__) && defined(__FMA__)
static_assert(lanes == 8);

namespace {

inline float sum_register(__m256 acc) {
  alignas(32) float lane_sums[8];
  _mm256_store_ps(lane_sums, acc);
  return sum_lanes(lane_sums);
}

inline __m256 load_i8_as_f32(const std::int8_t* v) {
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v));
  return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
}

}  // namespace

namespace {

// The lane register and its operations, for the kernels written once for both levels below.
struct lane_register {
  using type = __m256;
  static constexpr std::uint64_t width = 8;
  // Rows that one pass of lane_subtract_scaled_then_dot carries together, sharing each load of
  // the two shared rows; their scales and accumulators still fit the registers.
  static constexpr std::uint64_t group_rows = 4;
  // Rows and vectors that one pass of lane_matrix_vectors carries together: their products
  // fill most of the registers (sixteen ymm registers: twelve sums, three rows and a vector; or
  // thirty-two with AVX-512). Measured on one thread at dim 768 with blocks of 8 vectors: 3 x 4
  // takes 19 us per vector where 2 x 4 took 26.
#if defined(__AVX512F__)
  static constexpr std::uint64_t block_rows = 4;
#else
  static constexpr std::uint64_t block_rows = 3;
#endif
  static constexpr std::uint64_t block_vectors = 4;
  // Rows that one pass of lane_matrix_vector carries together, sharing each load of the vector:
  // eight chains of fused multiply-adds keep both FMA units busy through their latency.
  static constexpr std::uint64_t vector_rows = 8;

  static type zero() { return _mm256_setzero_ps(); }
  static type broadcast(float x) { return _mm256_set1_ps(x); }
  static type load(const float* p) { return _mm256_loadu_ps(p); }
  static type load_i8(const std::int8_t* p) { return load_i8_as_f32(p); }
  static void store(float* p, type v) { _mm256_storeu_ps(p, v); }
  static type subtract_product(type a, type scale, type b) {
    return _mm256_sub_ps(a, _mm256_mul_ps(scale, b));
  }
  static type fma(type a, type b, type acc) { return _mm256_fmadd_ps(a, b, acc); }
  static float sum(type acc) { return sum_register(acc); }
};

// `row_count` rows against `vector_count` vectors (template arguments, and the loops over them
// unrolled, so that the accumulators stay in registers): each load of a row serves every
// vector, each load of a vector every row.
template <std::uint64_t row_count, std::uint64_t vector_count>
void matrix_vectors_group(const float* rows, std::uint64_t n, const float* xs,
                          std::uint64_t x_stride, float* out, std::uint64_t out_stride) {
  __m256 acc[row_count][vector_count];
  for (auto& sums : acc) {
    for (__m256& sum : sums) sum = _mm256_setzero_ps();
  }
  for (std::uint64_t j = 0; j < n; j += 8) {
    __m256 row[row_count];
    #pragma GCC unroll 16
    for (std::uint64_t r = 0; r < row_count; ++r) row[r] = _mm256_loadu_ps(rows + r * n + j);
    #pragma GCC unroll 16
    for (std::uint64_t v = 0; v < vector_count; ++v) {
      const __m256 x = _mm256_loadu_ps(xs + v * x_stride + j);
      #pragma GCC unroll 16
      for (std::uint64_t r = 0; r < row_count; ++r) {
        acc[r][v] = _mm256_fmadd_ps(row[r], x, acc[r][v]);
      }
    }
  }
  for (std::uint64_t v = 0; v < vector_count; ++v) {
    for (std::uint64_t r = 0; r < row_count; ++r) {
      out[v * out_stride + r] = sum_register(acc[r][v]);
    }
  }
}

}  // namespace

#else
static_assert(lanes == 4 && software_fma);

// Baseline SSE2: four f32 lanes; each fused multiply-add is formed in f64 (the product of two
// f32 values is exact there) and the sum narrowed to f32, two lanes per f64 register.
namespace {

inline __m128 fma_f64_narrowed(__m128 a, __m128 b, __m128 acc) {
  const __m128d low = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(a), _mm_cvtps_pd(b)), _mm_cvtps_pd(acc));
  const __m128d high = _mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(a, a)),
                                             _mm_cvtps_pd(_mm_movehl_ps(b, b))),
                                  _mm_cvtps_pd(_mm_movehl_ps(acc, acc)));
  return _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
}

inline float sum_register(__m128 acc) {
  alignas(16) float lane_sums[4];
  _mm_store_ps(lane_sums, acc);
  return sum_lanes(lane_sums);
}

// The four f32 lanes of `v` as two f64 pairs: lanes 0 and 1, then lanes 2 and 3 (exact).
inline void widen(__m128 v, __m128d* halves) {
  halves[0] = _mm_cvtps_pd(v);
  halves[1] = _mm_cvtps_pd(_mm_movehl_ps(v, v));
}

inline __m128 load_i8_as_f32(const std::int8_t* v) {
  // Sign-extend four bytes to 32-bit integers with SSE2 only.
  std::int32_t word;
  __builtin_memcpy(&word, v, 4);
  __m128i bytes = _mm_cvtsi32_si128(word);
  __m128i words = _mm_unpacklo_epi8(bytes, bytes);
  __m128i dwords = _mm_unpacklo_epi16(words, words);
  return _mm_cvtepi32_ps(_mm_srai_epi32(dwords, 24));
}

}  // namespace

namespace {

struct lane_register {
  using type = __m128;
  static constexpr std::uint64_t width = 4;
  static constexpr std::uint64_t group_rows = 4;
  // Rows and vectors that one pass of lane_matrix_vectors carries together: enough
  // independent sums to keep the f64 units busy (the compiler keeps some in memory).
  static constexpr std::uint64_t block_rows = 2;
  static constexpr std::uint64_t block_vectors = 4;
  static constexpr std::uint64_t vector_rows = 2;

  static type zero() { return _mm_setzero_ps(); }
  static type broadcast(float x) { return _mm_set1_ps(x); }
  static type load(const float* p) { return _mm_loadu_ps(p); }
  static type load_i8(const std::int8_t* p) { return load_i8_as_f32(p); }
  static void store(float* p, type v) { _mm_storeu_ps(p, v); }
  static type subtract_product(type a, type scale, type b) {
    return _mm_sub_ps(a, _mm_mul_ps(scale, b));
  }
  static type fma(type a, type b, type acc) { return fma_f64_narrowed(a, b, acc); }
  static float sum(type acc) { return sum_register(acc); }
};

// One fused multiply-add of two lanes whose accumulators are kept as the f64 images of their
// f32 values: the f64 product, the f64 sum, and the narrowing to f32 and back.
inline __m128d narrowing_step(__m128d row, __m128d x, __m128d acc) {
  return _mm_cvtps_pd(_mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(row, x), acc)));
}

// The lane sums of a group's accumulators ([row][vector][0] lanes 0 and 1, [1] lanes 2 and 3):
// out[v*out_stride + r].
template <std::uint64_t row_count, std::uint64_t vector_count>
void store_group_sums(const __m128d (&acc)[row_count][vector_count][2], float* out,
                      std::uint64_t out_stride) {
  for (std::uint64_t v = 0; v < vector_count; ++v) {
    for (std::uint64_t r = 0; r < row_count; ++r) {
      const __m128 narrowed =
          _mm_movelh_ps(_mm_cvtpd_ps(acc[r][v][0]), _mm_cvtpd_ps(acc[r][v][1]));
      out[v * out_stride + r] = sum_register(narrowed);
    }
  }
}

// Two f32 values at p widened to f64 (exact).
inline __m128d widen_pair(const float* p) {
  return _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(p))));
}

// The f32 values x[0 .. n) widened to f64, n a multiple of 2.
void widen_values(const float* x, std::uint64_t n, double* wide) {
  for (std::uint64_t j = 0; j < n; j += 2) _mm_store_pd(wide + j, widen_pair(x + j));
}

// Where a group kernel takes the elements j .. j+3 of vector v as two f64 pairs: f32 vectors
// widened at every step, or vectors the caller has widened to f64 once.
struct f32_vectors {
  const float* xs;
  std::uint64_t stride;
  void load(std::uint64_t v, std::uint64_t j, __m128d* x) const {
    widen(_mm_loadu_ps(xs + v * stride + j), x);
  }
};
struct widened_vectors {
  const double* wide;
  std::uint64_t stride;
  void load(std::uint64_t v, std::uint64_t j, __m128d* x) const {
    x[0] = _mm_load_pd(wide + v * stride + j);
    x[1] = _mm_load_pd(wide + v * stride + j + 2);
  }
};

// `row_count` rows against `vector_count` vectors (template arguments, and the loops over them
// unrolled, so that the accumulators stay in registers). Each step widens the rows' elements
// once for all the vectors and each vector's elements once for all the rows; each fused
// multiply-add is one f64 product, one f64 sum and the narrowing to f32, kept as its f64
// image: exactly fma_f64_narrowed's arithmetic. The narrowings bound the speed (two
// conversions per pair of lanes and step), so vectors widened once spare a third of the
// conversions of a single vector, and enough sums are carried together to keep the
// conversions back to back.
template <std::uint64_t row_count, std::uint64_t vector_count, class Vectors>
void rows_against_vectors(const float* rows, std::uint64_t n, const Vectors& vectors, float* out,
                          std::uint64_t out_stride) {
  // [..][0] holds lanes 0 and 1, [..][1] lanes 2 and 3.
  __m128d acc[row_count][vector_count][2];
  for (auto& sums : acc) {
    for (__m128d* sum : sums) sum[0] = sum[1] = _mm_setzero_pd();
  }
  for (std::uint64_t j = 0; j < n; j += 4) {
    __m128d row[row_count][2];
    #pragma GCC unroll 16
    for (std::uint64_t r = 0; r < row_count; ++r) {
      row[r][0] = widen_pair(rows + r * n + j);
      row[r][1] = widen_pair(rows + r * n + j + 2);
    }
    #pragma GCC unroll 16
    for (std::uint64_t v = 0; v < vector_count; ++v) {
      __m128d x[2];
      vectors.load(v, j, x);
      #pragma GCC unroll 16
      for (std::uint64_t r = 0; r < row_count; ++r) {
        #pragma GCC unroll 16
        for (int h = 0; h < 2; ++h) acc[r][v][h] = narrowing_step(row[r][h], x[h], acc[r][v][h]);
      }
    }
  }
  store_group_sums(acc, out, out_stride);
}

// The group kernel of the shared code, for f32 vectors of any length.
template <std::uint64_t row_count, std::uint64_t vector_count>
void matrix_vectors_group(const float* rows, std::uint64_t n, const float* xs,
                          std::uint64_t x_stride, float* out, std::uint64_t out_stride) {
  rows_against_vectors<row_count, vector_count>(rows, n, f32_vectors{xs, x_stride}, out,
                                                out_stride);
}

// Every row against `vector_count` widened vectors: row_count rows at a time, then one by one.
template <std::uint64_t row_count, std::uint64_t vector_count>
void widened_vectors_all_rows(const float* matrix, std::uint64_t rows, std::uint64_t n,
                              const double* wide, float* out, std::uint64_t out_stride) {
  std::uint64_t i = 0;
  for (; i + row_count <= rows; i += row_count) {
    rows_against_vectors<row_count, vector_count>(matrix + i * n, n, widened_vectors{wide, n},
                                                  out + i, out_stride);
  }
  for (; i < rows; ++i) {
    rows_against_vectors<1, vector_count>(matrix + i * n, n, widened_vectors{wide, n}, out + i,
                                          out_stride);
  }
}

// Vectors no longer than this are widened on the stack: every product the library forms is
// dim long.
constexpr std::uint64_t widened_limit = dim;

// Rows carried together against one vector, and rows and vectors against several.
constexpr std::uint64_t widened_vector_rows = 4;
constexpr std::uint64_t widened_block_rows = 2;
constexpr std::uint64_t widened_block_vectors = 4;

// lane_matrix_vector for n at most widened_limit.
void widened_matrix_vector(const float* matrix, std::uint64_t rows, std::uint64_t n,
                           const float* x, float* out) {
  alignas(16) double wide[widened_limit];
  widen_values(x, n, wide);
  widened_vectors_all_rows<widened_vector_rows, 1>(matrix, rows, n, wide, out, 0);
}

// widened_vectors_all_rows for `count` vectors, 1 <= count <= widened_block_vectors.
template <std::uint64_t size = widened_block_vectors>
void widened_vectors_counted(std::uint64_t count, const float* matrix, std::uint64_t rows,
                             std::uint64_t n, const double* wide, float* out,
                             std::uint64_t out_stride) {
  if constexpr (size > 1) {
    if (count < size) {
      widened_vectors_counted<size - 1>(count, matrix, rows, n, wide, out, out_stride);
      return;
    }
  }
  widened_vectors_all_rows<widened_block_rows, size>(matrix, rows, n, wide, out, out_stride);
}

// lane_matrix_vectors for n at most widened_limit: the vectors widened_block_vectors at a
// time, each group widened once and then taken against every row.
void widened_matrix_vectors(const float* matrix, std::uint64_t rows, std::uint64_t n,
                            const float* xs, std::uint64_t x_stride, std::uint64_t count,
                            float* out, std::uint64_t out_stride) {
  alignas(16) double wide[widened_block_vectors * widened_limit];
  for (std::uint64_t v = 0; v < count; v += widened_block_vectors) {
    const std::uint64_t group =
        count - v < widened_block_vectors ? count - v : widened_block_vectors;
    for (std::uint64_t g = 0; g < group; ++g) widen_values(xs + (v + g) * x_stride, n, wide + g * n);
    widened_vectors_counted(group, matrix, rows, n, wide, out + v * out_stride, out_stride);
  }
}

}  // namespace

#endif

namespace {

using lane = lane_register;

// `count` rows against one vector (a template argument, so that the accumulators stay in
// registers), each load of the vector serving every row.
template <std::uint64_t count>
void matrix_vector_group(const float* rows, std::uint64_t n, const float* x, float* out) {
  lane::type acc[count];
  for (lane::type& sum : acc) sum = lane::zero();
  for (std::uint64_t j = 0; j < n; j += lane::width) {
    const lane::type xv = lane::load(x + j);
    #pragma GCC unroll 16
    for (std::uint64_t r = 0; r < count; ++r) {
      acc[r] = lane::fma(lane::load(rows + r * n + j), xv, acc[r]);
    }
  }
  for (std::uint64_t r = 0; r < count; ++r) out[r] = lane::sum(acc[r]);
}

// `count` rows at once (a template argument, so that their accumulators stay in registers).
template <std::uint64_t count, bool with_dot>
void subtract_scaled_then_dot_group(float* rows, std::uint64_t n, const float* subtract,
                                    const float* scales, const float* next, float* out) {
  lane::type scale[count], acc[count];
  for (std::uint64_t i = 0; i < count; ++i) {
    scale[i] = lane::broadcast(scales[i]);
    acc[i] = lane::zero();
  }
  for (std::uint64_t j = 0; j < n; j += lane::width) {
    const lane::type s = lane::load(subtract + j);
    for (std::uint64_t i = 0; i < count; ++i) {
      float* element = rows + i * n + j;
      const lane::type updated = lane::subtract_product(lane::load(element), scale[i], s);
      lane::store(element, updated);
      if constexpr (with_dot) acc[i] = lane::fma(updated, lane::load(next + j), acc[i]);
    }
  }
  if constexpr (with_dot) {
    for (std::uint64_t i = 0; i < count; ++i) out[i] = lane::sum(acc[i]);
  }
}

// Runs the group kernel for `count` rows, 1 <= count <= group_rows.
template <bool with_dot, std::uint64_t size = lane::group_rows>
void subtract_scaled_then_dot_rows(std::uint64_t count, float* rows, std::uint64_t n,
                                   const float* subtract, const float* scales, const float* next,
                                   float* out) {
  if constexpr (size > 1) {
    if (count < size) {
      subtract_scaled_then_dot_rows<with_dot, size - 1>(count, rows, n, subtract, scales, next,
                                                        out);
      return;
    }
  }
  subtract_scaled_then_dot_group<size, with_dot>(rows, n, subtract, scales, next, out);
}

// Runs the group kernel for `count` vectors, 1 <= count <= block_vectors.
template <std::uint64_t row_count, std::uint64_t size = lane::block_vectors>
void matrix_vectors_rows(std::uint64_t count, const float* rows, std::uint64_t n,
                         const float* xs, std::uint64_t x_stride, float* out,
                         std::uint64_t out_stride) {
  if constexpr (size > 1) {
    if (count < size) {
      matrix_vectors_rows<row_count, size - 1>(count, rows, n, xs, x_stride, out, out_stride);
      return;
    }
  }
  matrix_vectors_group<row_count, size>(rows, n, xs, x_stride, out, out_stride);
}

// Rows first..first+row_count-1 against every vector, block_vectors at a time; the rows stay
// in the nearest cache while the vectors pass.
template <std::uint64_t row_count>
void matrix_vectors_row_group(const float* matrix, std::uint64_t first, std::uint64_t n,
                              const float* xs, std::uint64_t x_stride, std::uint64_t count,
                              float* out, std::uint64_t out_stride) {
  for (std::uint64_t v = 0; v < count; v += lane::block_vectors) {
    const std::uint64_t group =
        count - v < lane::block_vectors ? count - v : lane::block_vectors;
    matrix_vectors_rows<row_count>(group, matrix + first * n, n, xs + v * x_stride, x_stride,
                                   out + v * out_stride + first, out_stride);
  }
}

}  // namespace

float lane_dot(const float* a, const float* b, std::uint64_t n) {
  lane::type acc = lane::zero();
  for (std::uint64_t j = 0; j < n; j += lane::width) {
    acc = lane::fma(lane::load(a + j), lane::load(b + j), acc);
  }
  return lane::sum(acc);
}

float lane_dot_i8(const std::int8_t* v, const float* q, std::uint64_t n) {
  lane::type acc = lane::zero();
  for (std::uint64_t j = 0; j < n; j += lane::width) {
    acc = lane::fma(lane::load_i8(v + j), lane::load(q + j), acc);
  }
  return lane::sum(acc);
}

void lane_matrix_vector(const float* matrix, std::uint64_t rows, std::uint64_t n, const float* x,
                        float* out) {
#if !(defined(__AVX2__) && defined(__FMA__))
  if (n <= widened_limit) return widened_matrix_vector(matrix, rows, n, x, out);
#endif
  std::uint64_t i = 0;
  for (; i + lane::vector_rows <= rows; i += lane::vector_rows) {
    matrix_vector_group<lane::vector_rows>(matrix + i * n, n, x, out + i);
  }
  constexpr std::uint64_t half = lane::vector_rows / 2;
  if (half > 1 && i + half <= rows) {
    matrix_vector_group<half>(matrix + i * n, n, x, out + i);
    i += half;
  }
  for (; i < rows; ++i) matrix_vector_group<1>(matrix + i * n, n, x, out + i);
}

void lane_matrix_vectors(const float* matrix, std::uint64_t rows, std::uint64_t n,
                         const float* xs, std::uint64_t x_stride, std::uint64_t count,
                         float* out, std::uint64_t out_stride) {
  if (count == 1) {
    // One vector gains nothing from the blocked kernel, and loses its wider row groups.
    lane_matrix_vector(matrix, rows, n, xs, out);
    return;
  }
#if !(defined(__AVX2__) && defined(__FMA__))
  if (n <= widened_limit) {
    return widened_matrix_vectors(matrix, rows, n, xs, x_stride, count, out, out_stride);
  }
#endif
  std::uint64_t i = 0;
  for (; i + lane::block_rows <= rows; i += lane::block_rows) {
    matrix_vectors_row_group<lane::block_rows>(matrix, i, n, xs, x_stride, count, out,
                                               out_stride);
  }
  for (; i < rows; ++i) {
    matrix_vectors_row_group<1>(matrix, i, n, xs, x_stride, count, out, out_stride);
  }
}

void lane_subtract_scaled_then_dot(float* matrix, std::uint64_t rows, std::uint64_t n,
                                   const float* subtract, const float* scales, const float* next,
                                   float* out) {
  for (std::uint64_t i = 0; i < rows; i += lane::group_rows) {
    const std::uint64_t count = rows - i < lane::group_rows ? rows - i : lane::group_rows;
    float* group = matrix + i * n;
    if (next != nullptr) {
      subtract_scaled_then_dot_rows<true>(count, group, n, subtract, scales + i, next, out + i);
    } else {
      subtract_scaled_then_dot_rows<false>(count, group, n, subtract, scales + i, nullptr,
                                           nullptr);
    }
  }
}

}  // namespace nembra
