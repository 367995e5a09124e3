// The filtered search: compared bit for bit with a plain reference written from the scalar
// kernels, its edge cases, the scores it shares with the graph search, and contexts sized for
// any index.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "api/handles.h"
#include "fault_injection.h"
#include "nembra.h"
#include "search/knn_search.h"
#include "search_fixture.h"

namespace nembra {
namespace {

// Fixture over the shared corpus: reference_filtered builds the expected results from the
// reference kernels, and search calls nembra_search_filtered and checks that nothing was written
// past the returned count; tests compare the two.
class FilteredSearch : public test::search_corpus {
 protected:
  // Ids never added to the index.
  static constexpr std::uint64_t unknown_ids[] = {0, 4999, first_id + 100000, UINT64_MAX};

  // Every id ever added (live or removed), in a shuffled order.
  static std::vector<std::uint64_t> shuffled_ids(std::uint64_t seed) {
    // One entry per slot ever filled, so the ids run from first_id to first_id + total() - 1,
    // removed ones included.
    std::vector<std::uint64_t> ids(total());
    for (std::uint64_t i = 0; i < total(); ++i) ids[i] = first_id + i;
    // Seeded, so a given seed yields the same order on every run and distinct seeds give distinct
    // lists.
    std::mt19937_64 random(seed);
    std::shuffle(ids.begin(), ids.end(), random);
    return ids;
  }

  // The filtered search written out from the steps: each listed live id scored in list order,
  // exactly when the store is complete and approximately otherwise, offered to a heap of
  // min(k, 256) entries.
  static std::vector<result_entry> reference_filtered(const float* query,
                                                      const std::vector<std::uint64_t>& allow,
                                                      std::uint64_t k) {
    // Capped as the export caps it, so k 1000 yields at most 256 entries; k 0 returns before any
    // rotation.
    k = std::min(k, search_k_limit);
    if (k == 0) return {};
    const std::vector<float> rotated = test::reference_rotate(index(), query);
    // Chosen once for the whole list: every id in one search is scored the same way.
    const bool exact = test::reference_store_complete(index());
    const test::reference_scorer approximate(index(), rotated);
    // The heap writes into out; with k 10 and only 3 live listed ids, drain returns 3 and the
    // resize drops the 7 unused entries.
    std::vector<result_entry> out(k);
    topk_heap heap = topk_heap_over(out.data(), k);
    for (const std::uint64_t id : allow) {
      // Ids outside the added range (the unknown ones) and removed ids are skipped; a repeated id
      // is not, so it is offered once per listing.
      if (id < first_id || id >= first_id + total() || removed.contains(id)) continue;
      const std::uint64_t slot = id - first_id;
      const float score =
          exact ? test::reference_exact_score(index(), slot, rotated) : approximate(slot);
      topk_heap_offer(heap, {id, score});
    }
    // Drain leaves out ordered as the heap ranks it, which expect_same_results compares against.
    out.resize(topk_heap_drain(heap));
    return out;
  }

  // nembra_search_filtered into arrays of 300 entries pre-filled with markers; checks that
  // nothing past the returned count was written.
  static std::vector<result_entry> search(nembra_context* context, const float* query,
                                          const std::vector<std::uint64_t>& allow,
                                          std::uint64_t k) {
    // 300 entries, more than the 256 cap, so a write past the cap lands on a marker and fails the
    // checks below.
    std::vector<std::uint64_t> ids(300, marker_id);
    std::vector<float> scores(300, marker_score);
    const std::uint64_t n = nembra_search_filtered(handle, context, query, allow.data(),
                                                   allow.size(), k, ids.data(), scores.data());
    // The count never exceeds min(k, search_k_limit), so k UINT64_MAX allows at most 256.
    EXPECT_LE(n, std::min(k, search_k_limit));
    for (std::uint64_t i = n; i < ids.size(); ++i) {
      EXPECT_EQ(ids[i], marker_id);
      EXPECT_EQ(scores[i], marker_score);
    }
    std::vector<result_entry> results(n);
    for (std::uint64_t i = 0; i < n; ++i) results[i] = {ids[i], scores[i]};
    return results;
  }

  static constexpr std::uint64_t marker_id = 0xabcdef;
  static constexpr float marker_score = -12345.0f;
};

TEST_F(FilteredSearch, EqualsThePlainReferenceBitForBit) {
  // Every store kind, with and without statistics; allow-lists of live ids in any order, with
  // removed, unknown and repeated ids, and longer than the result limit.
  std::vector<std::uint64_t> mixed = shuffled_ids(1);
  // 120 ids drawn from every id ever added, so the list can hold removed ids as well as live ones.
  mixed.resize(120);
  mixed.insert(mixed.end(), std::begin(unknown_ids), std::end(unknown_ids));
  mixed.insert(mixed.end(), mixed.begin(), mixed.begin() + 30);  // listed twice
  // Reshuffled so the unknown and repeated ids sit throughout the list rather than at its end.
  std::shuffle(mixed.begin(), mixed.end(), std::mt19937_64(2));
  // Three lists: the mixed one of 154 entries, every id ever added, and a single id.
  const std::vector<std::uint64_t> lists[] = {mixed, shuffled_ids(3), {first_id + 1}};

  // One context serves every store, list, k and query, so anything it keeps from one search would
  // show as a mismatch in a later one.
  test::context_ptr context = test::make_context(handle, 8);
  for (const test::store_setting& store : test::store_settings) {
    SCOPED_TRACE(store.name);
    test::store_and_statistics setting(index(), store.kind, store.trained);
    for (std::uint64_t l = 0; l < std::size(lists); ++l) {
      // Below the cap, exactly at it, and above it (1000 is cut to 256 by both sides).
      for (const std::uint64_t k : {1, 10, 256, 1000}) {
        SCOPED_TRACE(testing::Message() << "list " << l << ", k " << k);
        // Every fifth held query.
        for (std::uint64_t q = 0; q < queries_held(); q += 5) {
          const auto expected = reference_filtered(query(q), lists[l], k);
          const auto actual = search(context.get(), query(q), lists[l], k);
          test::expect_same_results(expected, actual.data(), actual.size());
        }
      }
    }
  }
}

TEST_F(FilteredSearch, EdgeCasesFindNothing) {
  // Removed ids plus never-added ones: none of them is live.
  std::vector<std::uint64_t> not_live(removed.begin(), removed.end());
  not_live.insert(not_live.end(), std::begin(unknown_ids), std::end(unknown_ids));
  struct edge_case {
    const char* name;
    std::vector<std::uint64_t> allow;
    std::uint64_t k;
  };
  // k 0 with live ids listed, an empty list, and a list with no live id; each must return nothing.
  const edge_case cases[] = {{"k 0", {first_id, first_id + 1}, 0},
                             {"n_allow 0", {}, 10},
                             {"no listed id is live", not_live, 10}};
  test::context_ptr context = test::make_context(handle, 8);
  for (const edge_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(search(context.get(), query(0), c.allow, c.k).empty());
  }
  // An index that never held a vector.
  test::owned_index empty = test::new_index();
  const std::uint64_t listed[] = {0, 1};
  // Pre-filled with 7 so any write into the outputs would show.
  std::uint64_t ids[2] = {7, 7};
  float scores[2] = {7, 7};
  // Zero even though two ids are listed and k is 2.
  EXPECT_EQ(nembra_search_filtered(empty.get(), context.get(), query(0), listed, 2, 2, ids,
                                   scores),
            0u);
  EXPECT_EQ(ids[0], 7u);
  EXPECT_EQ(scores[0], 7.0f);
}

// Unlike the k-nearest search, which still rotates the query when k is 0, the filtered search must
// leave the context's buffers alone.
TEST_F(FilteredSearch, KZeroLeavesTheContextUntouched) {
  test::context_ptr context = test::make_context(handle, 8);
  search_context& working = context_of(context.get());
  // Distinct fill values per buffer, so a write to any one of them is caught.
  std::fill(working.rotated_query.begin(), working.rotated_query.end(), 3.0f);
  std::fill(working.scoring_query.begin(), working.scoring_query.end(), 4.0f);
  std::fill(working.score_table.begin(), working.score_table.end(), 5.0f);
  const std::uint64_t listed[] = {first_id};
  std::uint64_t id = 1;
  float score = 1.0f;
  EXPECT_EQ(nembra_search_filtered(handle, context.get(), query(0), listed, 1, 0, &id, &score),
            0u);
  auto all_equal = [](const fixed_slice<float>& values, float x) {
    return std::all_of(values.begin(), values.end(), [x](float v) { return v == x; });
  };
  EXPECT_TRUE(all_equal(working.rotated_query, 3.0f));
  EXPECT_TRUE(all_equal(working.scoring_query, 4.0f));
  EXPECT_TRUE(all_equal(working.score_table, 5.0f));
}

TEST_F(FilteredSearch, AnIdListedTwiceIsReturnedTwiceWithEqualScores) {
  test::context_ptr context = test::make_context(handle, 8);
  // storage_int8 gives the exact path and storage_none the approximate one, so both ways of
  // scoring are covered.
  for (const storage_kind_value kind : {storage_int8, storage_none}) {
    test::store_and_statistics setting(index(), kind, false);
    const std::uint64_t twice = first_id + 11, once = first_id + 12;
    ASSERT_FALSE(removed.contains(twice) || removed.contains(once));
    const auto results = search(context.get(), query(1), {twice, once, twice}, 5);
    // Three results because k 5 exceeds the three offers and the repeated id is not merged.
    ASSERT_EQ(results.size(), 3u);
    std::map<std::uint64_t, std::vector<float>> scores_of;
    for (const result_entry& r : results) scores_of[r.id].push_back(r.score);
    ASSERT_EQ(scores_of[twice].size(), 2u);
    // Compared as bits, so even scores that compare equal but differ in representation count as
    // different.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(scores_of[twice][0]),
              std::bit_cast<std::uint32_t>(scores_of[twice][1]));
  }
}

TEST_F(FilteredSearch, ReturnsAtMost256) {
  const std::vector<std::uint64_t> all = shuffled_ids(4);
  // Needs more than 256 live ids, else the cap could not be told from the corpus running out.
  ASSERT_GT(total() - removed.size(), search_k_limit);
  test::context_ptr context = test::make_context(handle, 8);
  EXPECT_EQ(search(context.get(), query(2), all, 300).size(), search_k_limit);
  EXPECT_EQ(search(context.get(), query(2), all, UINT64_MAX).size(), search_k_limit);
}

TEST_F(FilteredSearch, GivesAnIdTheScoreTheGraphSearchGivesIt) {
  // The graph search's results, listed for the filtered search: the same scores, bit for bit,
  // with a complete store (exact) and without one (approximate).
  test::context_ptr graph_context = test::make_context(handle, 64);
  test::context_ptr filter_context = test::make_context(handle, 1);
  for (const storage_kind_value kind : {storage_int8, storage_f32, storage_none}) {
    SCOPED_TRACE(static_cast<int>(kind));
    test::store_and_statistics setting(index(), kind, false);
    for (std::uint64_t q = 0; q < queries_held(); ++q) {
      std::uint64_t ids[20];
      float scores[20];
      const std::uint64_t n = nembra_search(handle, graph_context.get(), query(q), 20, ids, scores);
      ASSERT_GT(n, 0u);
      std::vector<std::uint64_t> allow(ids, ids + n);
      // Listed in reverse rank order, so equal scores cannot come from matching the graph's order.
      std::reverse(allow.begin(), allow.end());
      const auto filtered = search(filter_context.get(), query(q), allow, 20);
      // Every graph result is live and k 20 is at least n, so each listed id must come back.
      ASSERT_EQ(filtered.size(), n);
      // Keyed by id, because the filtered search may order equal scores differently.
      std::map<std::uint64_t, float> graph_score;
      for (std::uint64_t i = 0; i < n; ++i) graph_score[ids[i]] = scores[i];
      for (const result_entry& r : filtered) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(r.score),
                  std::bit_cast<std::uint32_t>(graph_score.at(r.id)))
            << "query " << q << ", id " << r.id;
      }
    }
  }
}

TEST(FilteredSearchContexts, AContextMadeOnAnEmptyIndexServesAfterAdditions) {
  // Made before the index held anything, so sized for one slot; the graph search can no
  // longer use it, the filtered search gives what a context made afterwards gives.
  test::owned_index index = test::new_index();
  // Made while the index is empty; the searches below use it only after 60 vectors are added.
  test::context_ptr early = test::make_context(index.get(), 4);
  const std::vector<float> vectors = test::clustered_vectors(60, 4, 0.5f, 8);
  // Ids 100 to 159.
  test::add_vectors(index.get(), vectors, 100);
  test::context_ptr late = test::make_context(index.get(), 4);
  std::vector<std::uint64_t> allow(60);
  // 37 and 60 share no factor, so (i * 37) % 60 visits 0 to 59 once each: i 1 gives 137, i 2 gives
  // 114; every added id is listed exactly once, out of order.
  for (std::uint64_t i = 0; i < 60; ++i) allow[i] = 100 + (i * 37) % 60;
  for (std::uint64_t q = 0; q < 60; q += 7) {
    std::uint64_t early_ids[20], late_ids[20];
    float early_scores[20], late_scores[20];
    // Queries are the added vectors themselves, every seventh: 0, 7, up to 56.
    const float* query = &vectors[q * dim];
    const std::uint64_t n = nembra_search_filtered(index.get(), early.get(), query, allow.data(),
                                                   60, 20, early_ids, early_scores);
    // All 60 listed ids are live, so k 20 is filled.
    ASSERT_EQ(n, 20u);
    ASSERT_EQ(nembra_search_filtered(index.get(), late.get(), query, allow.data(), 60, 20,
                                     late_ids, late_scores),
              n);
    EXPECT_EQ(early_ids[0], 100 + q);  // a vector scores best against itself here
    for (std::uint64_t i = 0; i < n; ++i) {
      EXPECT_EQ(early_ids[i], late_ids[i]);
      EXPECT_EQ(std::bit_cast<std::uint32_t>(early_scores[i]),
                std::bit_cast<std::uint32_t>(late_scores[i]));
    }
  }
}

TEST_F(FilteredSearch, AllocatesNothing) {
  test::fault_scope faults;
  test::context_ptr context = test::make_context(handle, 8);
  // Every id ever added, removed ones included, in shuffled order.
  const std::vector<std::uint64_t> allow = shuffled_ids(6);
  std::uint64_t ids[100];
  float scores[100];
  test::fail_nth(test::fault::allocation, 0);  // counts from here
  for (const storage_kind_value kind : {storage_int8, storage_none}) {
    test::store_and_statistics setting(index(), kind, false);
    // 100 results because the corpus holds more than 256 live ids, as ReturnsAtMost256 asserts.
    EXPECT_EQ(nembra_search_filtered(handle, context.get(), query(0), allow.data(), allow.size(),
                                     100, ids, scores),
              100u);
  }
  // No allocation during either search, in the exact or the approximate setting.
  EXPECT_EQ(test::calls(test::fault::allocation), 0u);
}

}  // namespace
}  // namespace nembra
