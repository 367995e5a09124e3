// Query quantisation, the score table, the approximate and the exact score.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "base/lane_dot.h"
#include "fault_injection.h"
#include "float_values.h"
#include "index/encoder.h"
#include "index/routing_code_compute.h"
#include "index/vector_store.h"
#include "reference/lane_dot_reference.h"
#include "reference/scoring_reference.h"
#include "search/approximate_scores.h"
#include "search/scoring.h"
#include "search/topk_heap.h"

namespace nembra {
namespace {

using test::nan_value;

std::vector<float> gaussian(std::mt19937& random, std::uint64_t n, float scale = 1.0f) {
  std::normal_distribution<float> normal(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = normal(random);
  return v;
}

TEST(QuantizeQuery, ConstantAndNaNQueries) {
  // All 0.5: variance 0, deviation 1e-12, every z 0 (code 4) and every output 0.5 again.
  // All 0: code 4 as well, and the output is f32(1e-12) x 0.2451, about 2.451e-13, not 0.
  // One NaN: the mean is NaN, every code 7 and every output NaN.
  struct query_case {
    const char* name;
    float fill;
    bool with_nan;
    float expected;
  };
  const float floor_level = static_cast<float>(1e-12) * 0.2451f;
  const query_case cases[] = {{"all 0.5", 0.5f, false, 0.5f},
                              {"all 0", 0.0f, false, floor_level},
                              {"one NaN", 1.0f, true, nan_value}};
  for (const query_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> x(dim, c.fill), out(dim, -9.0f);
    if (c.with_nan) x[7] = nan_value;
    quantize_query(x.data(), dim, out.data());
    for (std::uint64_t i = 0; i < dim; ++i) {
      if (std::isnan(c.expected)) {
        ASSERT_TRUE(std::isnan(out[i])) << i;
      } else {
        ASSERT_EQ(out[i], c.expected) << i;
      }
    }
  }
  EXPECT_NE(floor_level, 0.0f);
}

TEST(QuantizeQuery, EqualsTheEncodersReconstruction) {
  // Both sides apply the same moments, code rule and reconstruction; a stored vector's
  // reconstruction (without statistics) is exactly the quantised query of the same values.
  std::mt19937 random(21);
  for (int trial = 0; trial < 20; ++trial) {
    std::vector<float> y = gaussian(random, dim, trial + 0.5f);
    for (std::uint64_t j = 0; j < dim; j += 37) y[j] += 3.0f;  // uneven mean
    std::vector<float> out(dim);
    quantize_query(y.data(), dim, out.data());
    const vector_record record = encode_vector_record(0, y.data(), nullptr, nullptr);
    for (std::uint64_t j = 0; j < dim; ++j) {
      const std::uint32_t code = (record.code_words[j / 8] >> (3 * (j % 8))) & 7;
      ASSERT_EQ(out[j], reconstructed_value(code, record.sigma, record.mu)) << j;
    }
  }
}

TEST(ScoreTable, RowsAndSumsWithAndWithoutStatistics) {
  // The query starts 1e8, 1, -1e8: added in dimension order in f32 the 1 is lost (a sum in
  // lanes or pairs would keep it), so the weight sum shows the order.
  std::mt19937 random(4);
  std::vector<float> q = gaussian(random, dim, 1e-3f);
  q[0] = 1e8f;
  q[1] = 1.0f;
  q[2] = -1e8f;
  std::vector<float> mean = gaussian(random, dim), deviation = gaussian(random, dim);
  for (float& s : deviation) s = std::fabs(s) + 0.5f;
  deviation[0] = deviation[1] = deviation[2] = 1.0f;
  mean[0] = mean[2] = 1.0f;
  mean[1] = 0.0f;

  for (const bool standardised : {false, true}) {
    SCOPED_TRACE(standardised ? "with statistics" : "without statistics");
    std::vector<float> table(8 * dim);
    const score_table_sums sums =
        standardised ? build_score_table(q.data(), mean.data(), deviation.data(), table.data())
                     : build_score_table(q.data(), nullptr, nullptr, table.data());
    float weight_sum = 0.0f, mean_term = 0.0f;
    for (std::uint64_t d = 0; d < dim; ++d) {
      const float weight = standardised ? q[d] * deviation[d] : q[d];
      for (std::uint32_t c = 0; c < 8; ++c) {
        ASSERT_EQ(table[8 * d + c], weight * codebook_levels[c]) << d << " " << c;
      }
      if (d >= 3) {
        weight_sum += weight;
        if (standardised) mean_term += q[d] * mean[d];
      }
    }
    EXPECT_EQ(sums.weight_sum, weight_sum);  // the first three cancel exactly in f32
    EXPECT_EQ(sums.mean_term, mean_term);
  }
}

TEST(ApproximateScore, SumsTheSelectedEntriesInDimensionOrderThenCombines) {
  // Codes 0..7 cycling; the table entry for the code of dimension d is chosen so that only an
  // in-order f32 sum gives the total: 1e8, then 1, then -1e8, then 0.25 everywhere else.
  vector_record record{};
  for (std::uint64_t d = 0; d < dim; ++d) record.code_words[d / 8] |= (d % 8) << (3 * (d % 8));
  std::vector<float> table(8 * dim, 1000.0f);  // entries of other codes must not be read
  float expected_sum = 0.0f;
  for (std::uint64_t d = 0; d < dim; ++d) {
    const float value = d == 0 ? 1e8f : d == 1 ? 1.0f : d == 2 ? -1e8f : 0.25f;
    table[8 * d + d % 8] = value;
    if (d >= 3) expected_sum += 0.25f;
  }
  record.sigma = 3.0f;
  record.mu = -0.5f;
  record.correction = 1.25f;
  const float mean_term = 0.75f, weight_sum = 8.0f;
  const float a = 3.0f * expected_sum;
  const float s = a + -0.5f * 8.0f;
  const float expected = (0.75f + s) * 1.25f;
  EXPECT_EQ(approximate_score(record, table.data(), mean_term, weight_sum), expected);
}

TEST(ApproximateScore, EstimatesTheInnerProduct) {
  // End to end through both quantisers: the estimate tracks the true inner product.
  std::mt19937 random(8);
  const std::vector<float> q = gaussian(random, dim);
  std::vector<float> scoring(dim), table(8 * dim);
  quantize_query(q.data(), dim, scoring.data());
  const score_table_sums sums = build_score_table(scoring.data(), nullptr, nullptr, table.data());
  double worst = 0.0;
  for (int trial = 0; trial < 50; ++trial) {
    std::vector<float> y = gaussian(random, dim);
    for (std::uint64_t j = 0; j < dim; ++j) y[j] += 0.3f * q[j] * static_cast<float>(trial % 5);
    const vector_record record = encode_vector_record(trial, y.data(), nullptr, nullptr);
    const double exact = lane_dot_reference(y.data(), q.data(), dim);
    const double estimate =
        approximate_score(record, table.data(), sums.mean_term, sums.weight_sum);
    worst = std::max(worst, std::fabs(estimate - exact) / static_cast<double>(dim));
  }
  EXPECT_LT(worst, 0.15);  // per dimension, for unit Gaussian coordinates
}

TEST(ExactDotProduct, Int8TimesScaleAndF32ByTheLaneRule) {
  std::mt19937 random(12);
  const std::vector<float> q = gaussian(random, dim);
  index_record int8_index, f32_index;
  f32_index.storage_kind = storage_f32;
  std::vector<std::vector<float>> vectors;
  for (int slot = 0; slot < 3; ++slot) {
    vectors.push_back(gaussian(random, dim, slot + 1.0f));
    ASSERT_EQ(quantize_int8(int8_index, vectors.back().data()), error::none);
    ASSERT_EQ(f32_index.f32_vectors.append(vectors.back().data(), dim), error::none);
  }
  for (std::uint64_t slot = 0; slot < 3; ++slot) {
    const float dot =
        lane_dot_i8_reference(int8_index.int8_vectors.data() + slot * dim, q.data(), dim);
    const float expected_int8 = dot * int8_index.int8_scales[slot];
    EXPECT_EQ(exact_dot_product(int8_index, slot, q.data()), expected_int8);
    const float expected_f32 = lane_dot_reference(vectors[slot].data(), q.data(), dim);
    EXPECT_EQ(exact_dot_product(f32_index, slot, q.data()), expected_f32);
    // The int8 copy is close to the f32 one: within half a step per coordinate.
    double bound = 0.0;
    for (float v : q) bound += std::fabs(v) * int8_index.int8_scales[slot] * 0.5;
    EXPECT_NEAR(expected_int8, expected_f32, bound * 1.01);
  }
}

TEST(Scoring, TheSearchPiecesAllocateNothing) {
  // A search runs on its context's buffers alone, so none of its numeric steps may allocate.
  std::mt19937 random(2);
  const std::vector<float> y = gaussian(random, dim), q = gaussian(random, dim);
  std::vector<float> projection(has_projection ? routing_bits * dim : 0, 0.5f);
  std::vector<float> products(routing_bits), scoring(dim), table(8 * dim), scores(3);
  index_record index;
  ASSERT_EQ(quantize_int8(index, y.data()), error::none);
  result_entry storage[2];

  test::fault_scope faults;
  test::fail_nth(test::fault::allocation, 1);
  const vector_record record = encode_vector_record(5, y.data(), nullptr, nullptr);
  static_cast<void>(compute_routing_code(projection.data(), q.data(), products.data()));
  quantize_query(q.data(), dim, scoring.data());
  const score_table_sums sums = build_score_table(scoring.data(), nullptr, nullptr, table.data());
  const std::uint64_t slots[3] = {0, 0, 0};
  approximate_scores(&record, slots, 3, table.data(), sums.mean_term, sums.weight_sum,
                     scores.data());
  topk_heap heap = topk_heap_over(storage, 2);
  topk_heap_offer(heap, {0, exact_dot_product(index, 0, q.data())});
  topk_heap_offer(heap, {1, scores[0]});
  static_cast<void>(topk_heap_drain(heap));
  EXPECT_EQ(test::calls(test::fault::allocation), 0u);
}

}  // namespace
}  // namespace nembra
