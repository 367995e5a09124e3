// The many-candidate scorer equals approximate_score bit for bit (NaN payloads aside) on
// ordinary and hostile tables and records, for every candidate count around its block sizes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "float_values.h"
#include "reference/scoring_reference.h"
#include "search/approximate_scores.h"
#include "search/scoring.h"

namespace nembra {
namespace {

using test::nan_value;
using test::infinity;

// Values that break careless arithmetic: signed zeros, subnormals, the edges of the range,
// NaN and infinities, the codebook thresholds and levels.
const float hostile[] = {0.0f,        -0.0f,     1e-45f,     -1e-42f,   1.17549435e-38f,
                         3.4e38f,     -3.4e38f,  1e30f,      -1e30f,    infinity,
                         -infinity,   nan_value, -0.5006f,   0.5006f,   1.748f,
                         -2.152f,     1e-12f,    1.0f,       16777216.0f, -3.0f};

struct scoring_fixture {
  std::vector<float> table = std::vector<float>(8 * dim);
  float mean_term = 0.0f;
  float weight_sum = 0.0f;
  std::vector<vector_record> records;
};

float pick(std::mt19937& random, float ordinary, int hostile_percent) {
  if (static_cast<int>(random() % 100) >= hostile_percent) return ordinary;
  return hostile[random() % std::size(hostile)];
}

scoring_fixture make_fixture(std::mt19937& random, int hostile_percent, bool from_query) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  scoring_fixture f;
  if (from_query) {
    // A table as a search builds it, from a quantised query with statistics.
    std::vector<float> query(dim), scoring(dim), mean(dim), deviation(dim);
    for (std::uint64_t d = 0; d < dim; ++d) {
      query[d] = pick(random, normal(random), hostile_percent);
      mean[d] = normal(random);
      deviation[d] = pick(random, std::fabs(normal(random)) + 0.1f, hostile_percent);
    }
    quantize_query(query.data(), dim, scoring.data());
    const score_table_sums sums =
        build_score_table(scoring.data(), mean.data(), deviation.data(), f.table.data());
    f.mean_term = sums.mean_term;
    f.weight_sum = sums.weight_sum;
  } else {
    for (float& v : f.table) v = pick(random, normal(random) * 100.0f, hostile_percent);
    f.mean_term = pick(random, normal(random), hostile_percent);
    f.weight_sum = pick(random, normal(random), hostile_percent);
  }
  f.records.resize(61);
  for (vector_record& r : f.records) {
    r.id = random();
    // Bits 24..31 carry no code; garbage there must not change a score.
    for (std::uint32_t& word : r.code_words) word = static_cast<std::uint32_t>(random());
    r.sigma = pick(random, std::fabs(normal(random)), hostile_percent);
    r.mu = pick(random, normal(random), hostile_percent);
    const float corrections[] = {1.0f, 3.4e38f, 1e-38f, -1.0f};
    r.correction = pick(random, corrections[random() % 4], hostile_percent);
  }
  return f;
}

void expect_same_score(float fast, float plain, std::uint64_t i) {
  if (std::isnan(fast) && std::isnan(plain)) return;
  ASSERT_EQ(std::bit_cast<std::uint32_t>(fast), std::bit_cast<std::uint32_t>(plain))
      << "candidate " << i << ": " << fast << " vs " << plain;
}

TEST(ApproximateScores, EqualTheOneAtATimeScoreBitForBit) {
  std::mt19937 random(31);
  const std::uint64_t counts[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33,
                                  40, 47, 48, 63, 64, 65, 70, 97, 128, 131, 200};
  for (int hostile_percent : {0, 3, 30}) {
    for (bool from_query : {false, true}) {
      SCOPED_TRACE(testing::Message() << hostile_percent << "% hostile, "
                                      << (from_query ? "query table" : "raw table"));
      const scoring_fixture f = make_fixture(random, hostile_percent, from_query);
      for (std::uint64_t count : counts) {
        std::vector<std::uint64_t> slots(count);
        for (std::uint64_t& s : slots) s = random() % f.records.size();  // repeats too
        std::vector<float> scores(count + 1, 12345.0f);
        approximate_scores(f.records.data(), slots.data(), count, f.table.data(), f.mean_term,
                           f.weight_sum, scores.data());
        for (std::uint64_t i = 0; i < count; ++i) {
          const float plain = approximate_score(f.records[slots[i]], f.table.data(),
                                                f.mean_term, f.weight_sum);
          expect_same_score(scores[i], plain, i);
        }
        EXPECT_EQ(scores[count], 12345.0f) << "written past the count";
      }
    }
  }
}

TEST(ApproximateScores, EveryCodeOfEveryDimensionSelectsItsOwnEntry) {
  // A table whose entries are distinct powers of two per code makes any wrong selection or
  // missed dimension visible in the sum; candidate i has code (i + d) % 8 at dimension d.
  std::vector<float> table(8 * dim);
  for (std::uint64_t d = 0; d < dim; ++d) {
    for (std::uint32_t c = 0; c < 8; ++c) table[8 * d + c] = std::ldexp(1.0f, static_cast<int>(c));
  }
  std::vector<vector_record> records(40);
  std::vector<std::uint64_t> slots;
  for (std::uint64_t i = 0; i < records.size(); ++i) {
    vector_record& r = records[i];
    r = vector_record{};
    for (std::uint64_t d = 0; d < dim; ++d) {
      r.code_words[d / 8] |= static_cast<std::uint32_t>((i + d) % 8) << (3 * (d % 8));
    }
    r.sigma = 1.0f;
    r.correction = 1.0f;
    slots.push_back(i);
  }
  std::vector<float> scores(records.size());
  approximate_scores(records.data(), slots.data(), slots.size(), table.data(), 0.0f, 0.0f,
                     scores.data());
  // Each run of 8 dimensions visits every code once: 1 + 2 + ... + 128 = 255 per run.
  for (std::uint64_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(scores[i], 255.0f * (dim / 8)) << i;
  }
}

}  // namespace
}  // namespace nembra
