// Searches of an index that holds a few vectors whose scores come out NaN: one with an infinite
// value, or one of finite values whose products pass the f32 range. Ordinary queries must still
// get their numbers best first, none of them lost to a NaN, and a NaN only in room left at the
// end: in the single search (re-ranked or not), the filtered search and the batch search.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "api/handles.h"
#include "nembra.h"
#include "search/knn_search.h"
#include "search_fixture.h"

namespace nembra {
namespace {

constexpr std::uint64_t ordinary_count = 80;
constexpr std::uint64_t bad_count = 4;
constexpr std::uint64_t query_count = 40;
constexpr std::uint64_t first_bad_id = 1000;
// Wider than the index, so every search's beam holds every node, the bad ones included.
constexpr std::uint64_t ef = 128;

struct bad_vector_case {
  const char* name;
  // The i-th bad vector, given an ordinary one to start from and the index's rotation.
  std::vector<float> (*make)(std::uint64_t i, const float* ordinary, const float* rotation);
};

const bad_vector_case bad_vector_cases[] = {
    {"one +Inf value",
     [](std::uint64_t i, const float* ordinary, const float*) {
       std::vector<float> vector(ordinary, ordinary + dim);
       vector[(7 * i) % dim] = std::numeric_limits<float>::infinity();
       return vector;
     }},
    // Finite, but with the signs of rotation row i, so that its rotated value passes the f32
    // range whatever the build's rotation.
    {"every value 1e38",
     [](std::uint64_t i, const float*, const float* rotation) {
       std::vector<float> vector(dim);
       for (std::uint64_t j = 0; j < dim; ++j) {
         vector[j] = rotation[i * dim + j] < 0.0f ? -1e38f : 1e38f;
       }
       return vector;
     }},
};

// Best first: numbers by descending score, then NaNs; among equals, earlier offers first.
// Notes in `saw_nan` whether any offer was NaN.
std::vector<result_entry> sound_top(std::vector<result_entry> offers, std::uint64_t k,
                                    bool& saw_nan) {
  for (const result_entry& e : offers) saw_nan = saw_nan || std::isnan(e.score);
  std::stable_sort(offers.begin(), offers.end(), [](const result_entry& a, const result_entry& b) {
    return !std::isnan(a.score) && (std::isnan(b.score) || a.score > b.score);
  });
  offers.resize(std::min<std::uint64_t>(k, offers.size()));
  return offers;
}

std::uint32_t score_bits(float score) {
  return std::isnan(score) ? 0x7fc00000u : std::bit_cast<std::uint32_t>(score);
}

// The same scores in the same order (every NaN alike); among equal scores the same ids, in
// whatever order the heap gives them.
void expect_same_ranking(const std::vector<result_entry>& expected,
                         const std::vector<result_entry>& actual) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::uint64_t begin = 0; begin < expected.size();) {
    std::uint64_t end = begin + 1;
    while (end < expected.size() &&
           score_bits(expected[end].score) == score_bits(expected[begin].score)) {
      ++end;
    }
    std::vector<std::uint64_t> want, got;
    for (std::uint64_t i = begin; i < end; ++i) {
      ASSERT_EQ(score_bits(actual[i].score), score_bits(expected[i].score))
          << "rank " << i << ": " << actual[i].score << " vs " << expected[i].score;
      want.push_back(expected[i].id);
      got.push_back(actual[i].id);
    }
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    ASSERT_EQ(got, want) << "ranks " << begin << " to " << end - 1;
    begin = end;
  }
}

class NaNScores : public ::testing::TestWithParam<bad_vector_case> {
 protected:
  void SetUp() override {
    const std::vector<float> all =
        test::clustered_vectors(ordinary_count + query_count, 6, 0.6f, 41);
    handle = test::new_index();
    for (std::uint64_t i = 0; i < ordinary_count; ++i) {
      ASSERT_EQ(nembra_index_add(handle.get(), i, &all[i * dim]), nembra_status_ok);
    }
    for (std::uint64_t i = 0; i < bad_count; ++i) {
      const std::vector<float> bad =
          GetParam().make(i, &all[(3 * i) * dim], index().rotation.data());
      ASSERT_EQ(nembra_index_add(handle.get(), first_bad_id + i, bad.data()), nembra_status_ok);
    }
    queries.assign(all.begin() + ordinary_count * dim, all.end());
    for (std::uint64_t i = 0; i < ordinary_count; ++i) every_id.push_back(i);
    for (std::uint64_t i = 0; i < bad_count; ++i) every_id.push_back(first_bad_id + i);
  }

  const index_record& index() const { return record_of(handle.get()); }
  const float* query(std::uint64_t q) const { return &queries[q * dim]; }

  // The single search, step by step, with a sound selection: the best min(4k, ef) candidates by
  // approximate score, re-scored exactly, when the store is complete; else the candidates by
  // approximate score.
  std::vector<result_entry> expected_search(std::uint64_t q, std::uint64_t k) {
    const std::vector<float> rotated = test::reference_rotate(index(), query(q));
    const test::reference_scorer scorer(index(), rotated);
    std::vector<result_entry> offers;
    for (const candidate_entry& c : test::reference_candidates(index(), rotated, ef)) {
      offers.push_back({c.slot, scorer(c.slot)});
    }
    if (!test::reference_store_complete(index())) {
      for (result_entry& e : offers) e.id = index().records[e.id].id;
      return sound_top(offers, k, saw_nan);
    }
    std::vector<result_entry> rescored;
    for (const result_entry& e : sound_top(offers, std::min(4 * k, ef), saw_nan)) {
      rescored.push_back(
          {index().records[e.id].id, test::reference_exact_score(index(), e.id, rotated)});
    }
    return sound_top(rescored, k, saw_nan);
  }

  // The filtered search over every id, with a sound selection.
  std::vector<result_entry> expected_filtered(std::uint64_t q, std::uint64_t k) {
    const std::vector<float> rotated = test::reference_rotate(index(), query(q));
    const test::reference_scorer scorer(index(), rotated);
    const bool exact = test::reference_store_complete(index());
    std::vector<result_entry> offers;
    for (std::uint64_t slot = 0; slot < index().slot_count(); ++slot) {
      const float score =
          exact ? test::reference_exact_score(index(), slot, rotated) : scorer(slot);
      offers.push_back({index().records[slot].id, score});
    }
    return sound_top(offers, k, saw_nan);
  }

  test::owned_index handle;
  std::vector<float> queries;
  std::vector<std::uint64_t> every_id;
  bool saw_nan = false;
};

TEST_P(NaNScores, SingleAndFilteredSearchesRankNumbersFirstAndLoseNone) {
  const test::store_setting settings[] = {test::store_settings[0], test::store_settings[2]};
  test::context_ptr context = test::make_context(handle.get(), ef);
  std::vector<std::uint64_t> ids(search_k_limit);
  std::vector<float> scores(search_k_limit);
  for (const test::store_setting& store : settings) {
    SCOPED_TRACE(store.name);
    test::store_and_statistics setting(record_of(handle.get()), store.kind, store.trained);
    for (const std::uint64_t k : {10, 40, 100}) {
      for (std::uint64_t q = 0; q < query_count; ++q) {
        SCOPED_TRACE(testing::Message() << "k " << k << ", query " << q);
        std::uint64_t n =
            nembra_search(handle.get(), context.get(), query(q), k, ids.data(), scores.data());
        std::vector<result_entry> actual(n);
        for (std::uint64_t i = 0; i < n; ++i) actual[i] = {ids[i], scores[i]};
        expect_same_ranking(expected_search(q, k), actual);

        n = nembra_search_filtered(handle.get(), context.get(), query(q), every_id.data(),
                                   every_id.size(), k, ids.data(), scores.data());
        actual.resize(n);
        for (std::uint64_t i = 0; i < n; ++i) actual[i] = {ids[i], scores[i]};
        expect_same_ranking(expected_filtered(q, k), actual);
      }
    }
  }
  EXPECT_TRUE(saw_nan) << "no search met a NaN score";
}

TEST_P(NaNScores, BatchRowsRankNumbersFirstAndLoseNone) {
  const std::uint64_t k = 40;
  for (const std::uint64_t threads : {1, 3}) {
    SCOPED_TRACE(testing::Message() << "threads " << threads);
    std::vector<std::uint64_t> ids(query_count * k);
    std::vector<float> scores(query_count * k);
    std::vector<std::uint64_t> counts(query_count);
    ASSERT_EQ(nembra_search_batch(handle.get(), queries.data(), query_count, k, ef, threads,
                                  ids.data(), scores.data(), counts.data()),
              nembra_status_ok);
    for (std::uint64_t q = 0; q < query_count; ++q) {
      SCOPED_TRACE(testing::Message() << "query " << q);
      std::vector<result_entry> row(counts[q]);
      for (std::uint64_t i = 0; i < counts[q]; ++i) row[i] = {ids[q * k + i], scores[q * k + i]};
      expect_same_ranking(expected_search(q, k), row);
    }
  }
  EXPECT_TRUE(saw_nan) << "no search met a NaN score";
}

INSTANTIATE_TEST_SUITE_P(Search, NaNScores, ::testing::ValuesIn(bad_vector_cases),
                         [](const ::testing::TestParamInfo<bad_vector_case>& info) {
                           return info.index == 0 ? std::string("InfiniteValue")
                                                  : std::string("ValuesOf1e38");
                         });

}  // namespace
}  // namespace nembra
