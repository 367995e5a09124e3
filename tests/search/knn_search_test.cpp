// The k-nearest search: compared bit for bit with a plain reference written from the scalar
// kernels, its edge cases, determinism across contexts and threads, and recall on clustered
// data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "api/handles.h"
#include "fault_injection.h"
#include "index/rotation.h"
#include "nembra.h"
#include "reference/scoring_reference.h"
#include "search/knn_search.h"
#include "search/scoring.h"
#include "search_fixture.h"

namespace nembra {
namespace {


// The shared corpus (search_fixture.h), set up once for the tests of this file.
class Corpus : public test::search_corpus {};

struct search_case {
  std::uint64_t ef;
  std::uint64_t k;
};
constexpr search_case search_cases[] = {{1, 1},  {1, 10},  {5, 10},   {10, 10},
                                        {64, 10}, {16, 100}, {300, 40}, {700, 300}};

TEST_F(Corpus, EqualsThePlainReferenceBitForBit) {
  // Results and scores as the steps produce them, ties included, in every store and with and
  // without statistics; through the core with k uncapped and through the export with k capped.
  std::vector<std::vector<float>> rotated;
  for (std::uint64_t q = 0; q < queries_held(); q += 3) {
    rotated.push_back(test::reference_rotate(index(), query(q)));
  }
  std::vector<result_entry> out(1000);
  std::vector<std::uint64_t> ids(search_k_limit);
  std::vector<float> scores(search_k_limit);
  for (const test::store_setting& store : test::store_settings) {
    SCOPED_TRACE(store.name);
    test::store_and_statistics setting(index(), store.kind, store.trained);
    for (const search_case& c : search_cases) {
      SCOPED_TRACE(testing::Message() << "ef " << c.ef << ", k " << c.k);
      test::context_ptr context = test::make_context(handle, c.ef);
      for (std::uint64_t r = 0; r < rotated.size(); ++r) {
        SCOPED_TRACE(testing::Message() << "query " << 3 * r);
        const std::uint64_t n =
            search_one_query(index(), context_of(context.get()), query(3 * r), out.data(), c.k);
        test::expect_same_results(test::reference_search(index(), rotated[r], c.ef, c.k),
                                  out.data(), n);

        const std::uint64_t capped = std::min(c.k, search_k_limit);
        const std::uint64_t written = nembra_search(handle, context.get(), query(3 * r), c.k,
                                                    ids.data(), scores.data());
        ASSERT_EQ(written, std::min(n, capped));
        for (std::uint64_t i = 0; i < written; ++i) out[i] = {ids[i], scores[i]};
        test::expect_same_results(test::reference_search(index(), rotated[r], c.ef, capped),
                                  out.data(), written);
      }
    }
  }
}

TEST_F(Corpus, ScoresAreTheKernelsScoresOfTheReturnedIds) {
  // Recomputed from the returned ids alone: exact scores against the rotated query when the
  // store is complete, approximate ones from the query's table when it is not.
  std::vector<float> rotated(dim), scoring(dim), table(8 * dim);
  std::uint64_t ids[50];
  float scores[50];
  for (const storage_kind_value kind : {storage_int8, storage_none}) {
    test::store_and_statistics setting(index(), kind, false);
    test::context_ptr context = test::make_context(handle, 64);
    for (std::uint64_t q = 0; q < queries_held(); ++q) {
      const std::uint64_t n = nembra_search(handle, context.get(), query(q), 50, ids, scores);
      ASSERT_GT(n, 0u);
      rotate_vector(index(), query(q), rotated.data());
      quantize_query(rotated.data(), dim, scoring.data());
      const score_table_sums sums =
          build_score_table(scoring.data(), nullptr, nullptr, table.data());
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t slot = ids[i] - first_id;
        const float expected =
            kind == storage_int8
                ? exact_dot_product(index(), slot, rotated.data())
                : approximate_score(index().records[slot], table.data(), sums.mean_term,
                                    sums.weight_sum);
        EXPECT_EQ(scores[i], expected) << "query " << q << " rank " << i;
        if (i > 0) {
        EXPECT_GE(scores[i - 1], scores[i]);
      }
      }
    }
  }
}

TEST_F(Corpus, KZeroWritesNothingButStillRotates) {
  test::context_ptr context = test::make_context(handle, 16);
  search_context& working = context_of(context.get());
  std::fill(working.rotated_query.begin(), working.rotated_query.end(), 9.0f);
  std::uint64_t ids[4] = {1, 2, 3, 4};
  float scores[4] = {1, 2, 3, 4};
  EXPECT_EQ(nembra_search(handle, context.get(), query(0), 0, ids, scores), 0u);
  EXPECT_EQ(ids[0], 1u);
  EXPECT_EQ(scores[0], 1.0f);
  std::vector<float> rotated(dim);
  rotate_vector(index(), query(0), rotated.data());
  EXPECT_TRUE(std::equal(rotated.begin(), rotated.end(), working.rotated_query.begin()));
}

TEST_F(Corpus, KIsCappedAt256) {
  test::context_ptr context = test::make_context(handle, total());
  std::vector<std::uint64_t> ids(300, 1);
  std::vector<float> scores(300, -1.0f);
  EXPECT_EQ(nembra_search(handle, context.get(), query(0), 300, ids.data(), scores.data()),
            search_k_limit);
  EXPECT_EQ(ids[search_k_limit], 1u);  // nothing written past the cap
  EXPECT_EQ(scores[search_k_limit], -1.0f);
}

TEST_F(Corpus, EfBelowKGivesTheBeamsLiveCandidatesByExactScore) {
  // With ef 5 the pool holds min(4k, 5) = 5 entries: every live candidate of the beam is scored
  // exactly, and they come back ordered by exact score.
  test::context_ptr context = test::make_context(handle, 5);
  std::vector<float> rotated(dim);
  for (std::uint64_t q = 0; q < queries_held(); ++q) {
    std::uint64_t ids[10];
    float scores[10];
    const std::uint64_t n = nembra_search(handle, context.get(), query(q), 10, ids, scores);
    const candidate_span beam{context_of(context.get()).scratch.beam_buffer.data(), 5};
    std::set<std::uint64_t> live_in_beam;
    for (std::uint64_t i = 0; i < beam.length; ++i) {
      const std::uint64_t id = first_id + beam.entries[i].slot;
      if (!removed.contains(id)) live_in_beam.insert(id);
    }
    EXPECT_EQ(std::set<std::uint64_t>(ids, ids + n), live_in_beam) << q;
    rotate_vector(index(), query(q), rotated.data());
    for (std::uint64_t i = 0; i < n; ++i) {
      EXPECT_EQ(scores[i], exact_dot_product(index(), ids[i] - first_id, rotated.data()));
      if (i > 0) {
        EXPECT_GE(scores[i - 1], scores[i]);
      }
    }
  }
}

TEST_F(Corpus, RemovedIdsAreNeverReturned) {
  // Queries equal to removed vectors would find those first.
  test::context_ptr context = test::make_context(handle, 64);
  std::uint64_t ids[20];
  float scores[20];
  std::uint64_t returned = 0;
  for (const std::uint64_t id : removed) {
    const std::uint64_t n =
        nembra_search(handle, context.get(), &vectors[(id - first_id) * dim], 20, ids, scores);
    for (std::uint64_t i = 0; i < n; ++i) EXPECT_FALSE(removed.contains(ids[i])) << ids[i];
    returned += n;
  }
  EXPECT_GT(returned, 0u);
}

TEST_F(Corpus, EfOneGivesAtMostOneResult) {
  test::context_ptr context = test::make_context(handle, 1);
  std::uint64_t ids[10];
  float scores[10];
  for (std::uint64_t q = 0; q < queries_held(); ++q) {
    EXPECT_LE(nembra_search(handle, context.get(), query(q), 10, ids, scores), 1u);
  }
}

// The results of every query, searched one after another with one context.
std::vector<std::vector<result_entry>> search_all(nembra_index* handle, nembra_context* context,
                                                  const std::vector<float>& queries,
                                                  std::uint64_t k) {
  std::vector<std::vector<result_entry>> results;
  std::vector<std::uint64_t> ids(k);
  std::vector<float> scores(k);
  for (std::uint64_t q = 0; q < queries.size() / dim; ++q) {
    const std::uint64_t n =
        nembra_search(handle, context, &queries[q * dim], k, ids.data(), scores.data());
    results.emplace_back();
    for (std::uint64_t i = 0; i < n; ++i) results.back().push_back({ids[i], scores[i]});
  }
  return results;
}

void expect_same_result_lists(const std::vector<std::vector<result_entry>>& expected,
                              const std::vector<std::vector<result_entry>>& actual) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::uint64_t q = 0; q < expected.size(); ++q) {
    SCOPED_TRACE(testing::Message() << "query " << q);
    test::expect_same_results(expected[q], actual[q].data(), actual[q].size());
  }
}

TEST_F(Corpus, NothingAContextKeepsFromOneSearchChangesTheNext) {
  // The queries forward and then backward with one context, and with a second context of the
  // same ef: the same ids, scores and order for every query.
  test::context_ptr first = test::make_context(handle, 32);
  test::context_ptr second = test::make_context(handle, 32);
  const auto forward = search_all(handle, first.get(), queries, 12);
  std::vector<float> reversed;
  for (std::uint64_t q = queries_held(); q-- > 0;) {
    reversed.insert(reversed.end(), query(q), query(q) + dim);
  }
  auto backward = search_all(handle, first.get(), reversed, 12);
  std::reverse(backward.begin(), backward.end());
  expect_same_result_lists(forward, backward);
  expect_same_result_lists(forward, search_all(handle, second.get(), queries, 12));
}

TEST_F(Corpus, ConcurrentSearchesWithTheirOwnContextsMatchSequentialOnes) {
  const auto sequential = search_all(handle, test::make_context(handle, 48).get(), queries, 10);
  constexpr int thread_count = 4;
  std::vector<test::context_ptr> contexts;
  for (int t = 0; t < thread_count; ++t) contexts.push_back(test::make_context(handle, 48));
  std::vector<std::vector<std::vector<result_entry>>> results(thread_count);
  std::vector<std::thread> threads;
  for (int t = 0; t < thread_count; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        results[t] = search_all(handle, contexts[t].get(), queries, 10);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < thread_count; ++t) {
    SCOPED_TRACE(t);
    expect_same_result_lists(sequential, results[t]);
  }
}

TEST_F(Corpus, ASearchAllocatesNothing) {
  test::fault_scope faults;
  test::context_ptr context = test::make_context(handle, 64);
  std::uint64_t ids[100];
  float scores[100];
  test::fail_nth(test::fault::allocation, 0);  // counts from here
  for (std::uint64_t q = 0; q < queries_held(); ++q) {
    EXPECT_GT(nembra_search(handle, context.get(), query(q), 100, ids, scores), 0u);
  }
  EXPECT_EQ(test::calls(test::fault::allocation), 0u);
}

TEST(KnnSearch, AnIndexWhoseVectorsWereAllRemovedGivesNothing) {
  test::owned_index index = test::new_index();
  const std::vector<float> vectors = test::clustered_vectors(30, 3, 0.5f, 6);
  test::add_vectors(index.get(), vectors, 0);
  test::context_ptr context = test::make_context(index.get(), 16);
  std::uint64_t ids[10];
  float scores[10];
  EXPECT_EQ(nembra_search(index.get(), context.get(), vectors.data(), 10, ids, scores), 10u);
  for (std::uint64_t i = 0; i < 30; ++i) {
    ASSERT_EQ(nembra_index_remove(index.get(), i), nembra_status_ok);
  }
  EXPECT_EQ(nembra_search(index.get(), context.get(), vectors.data(), 10, ids, scores), 0u);
}

TEST(KnnSearch, RecallOnClusteredDataAgainstBruteForce) {
  // Recall@10 at ef 64 over the caller's vectors, by f64 brute-force inner product: 4000
  // vectors in 40 clusters, 200 queries from the same clusters. Measured 0.9160 (d256) and
  // 0.8020 (d768) with this index; the search is deterministic, so the bounds sit just below.
  // (Over seeds 1 to 5: 0.895 to 0.916 and 0.802 to 0.834. At ef 128 both reach about 0.985,
  // where the re-rank pool of 4k = 40 entries is the limit.)
  if (dim != 256 && dim != 768) GTEST_SKIP() << "measured in the d256 and d768 builds";
  const double bound = dim == 256 ? 0.90 : 0.78;
  constexpr std::uint64_t n = 4000, query_total = 200, k = 10;
  const std::vector<float> all = test::clustered_vectors(n + query_total, 40, 0.6f, 123);
  const std::vector<float> vectors(all.begin(), all.begin() + n * dim);
  test::owned_index index = test::new_index();
  test::add_vectors(index.get(), vectors, 0);
  test::context_ptr context = test::make_context(index.get(), 64);
  std::uint64_t found = 0;
  for (std::uint64_t q = 0; q < query_total; ++q) {
    const float* query = &all[(n + q) * dim];
    std::uint64_t ids[k];
    float scores[k];
    const std::uint64_t got = nembra_search(index.get(), context.get(), query, k, ids, scores);
    const std::vector<std::uint64_t> truth = test::brute_force_top_k(vectors, query, k, 0);
    for (std::uint64_t i = 0; i < got; ++i) {
      found += std::count(truth.begin(), truth.end(), ids[i]);
    }
  }
  const double recall = static_cast<double>(found) / (query_total * k);
  std::printf("recall@10 at ef 64, d%llu: %.4f\n", static_cast<unsigned long long>(dim), recall);
  EXPECT_GE(recall, bound);
}

}  // namespace
}  // namespace nembra
