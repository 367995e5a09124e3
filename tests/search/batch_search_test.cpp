// The batch search: every row equal to the single search of its query whatever the number of
// workers, the edge cases of its arguments, the threads it starts, and its failures (each
// allocation and each worker start), which join what started, free everything and write no
// result.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "api/handles.h"
#include "fault_injection.h"
#include "index/rotation.h"
#include "nembra.h"
#include "search/batch_search.h"
#include "search/knn_search.h"
#include "search_fixture.h"

namespace nembra {
namespace {

using test::fault;

constexpr std::uint64_t marker_id = 0x5eed;
constexpr float marker_score = -777.0f;
constexpr std::uint64_t marker_count = 0xc0c0;

// The caller's arrays of one batch call, pre-filled with markers.
struct batch_arrays {
  std::vector<std::uint64_t> ids;
  std::vector<float> scores;
  std::vector<std::uint64_t> counts;

  batch_arrays(std::uint64_t nq, std::uint64_t k)
      : ids(nq * k, marker_id), scores(nq * k, marker_score), counts(nq, marker_count) {}

  std::int32_t search(const nembra_index* index, const float* queries, std::uint64_t nq,
                      std::uint64_t k, std::uint64_t ef, std::uint64_t threads) {
    return nembra_search_batch(index, queries, nq, k, ef, threads, ids.data(), scores.data(),
                               counts.data());
  }

  bool results_untouched() const {
    return std::all_of(ids.begin(), ids.end(), [](std::uint64_t id) { return id == marker_id; }) &&
           std::all_of(scores.begin(), scores.end(), [](float s) { return s == marker_score; });
  }
};

class BatchSearch : public test::search_corpus {
 protected:
  static constexpr std::uint64_t nq = 23;  // a multiple of none of the worker counts below

  // Row q must hold what nembra_search gives query q with a fresh context of beam width ef,
  // and keep the markers past its count.
  static void expect_rows_are_single_searches(const batch_arrays& out, std::uint64_t k,
                                              std::uint64_t ef) {
    std::vector<std::uint64_t> ids(k);
    std::vector<float> scores(k);
    for (std::uint64_t q = 0; q < nq; ++q) {
      SCOPED_TRACE(testing::Message() << "query " << q);
      test::context_ptr context = test::make_context(handle, ef);
      const std::uint64_t n =
          nembra_search(handle, context.get(), query(q), k, ids.data(), scores.data());
      ASSERT_EQ(out.counts[q], n);
      for (std::uint64_t i = 0; i < k; ++i) {
        const std::uint64_t at = q * k + i;
        EXPECT_EQ(out.ids[at], i < n ? ids[i] : marker_id) << "rank " << i;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(out.scores[at]),
                  std::bit_cast<std::uint32_t>(i < n ? scores[i] : marker_score))
            << "rank " << i;
      }
    }
  }
};

TEST_F(BatchSearch, EveryRowIsTheSingleSearchOfItsQuery) {
  // threads 0 and 1 search on the calling thread; 2 and 7 share the queries in stride; 64 is
  // more than nq and starts a worker per query. Exact and approximate scores; beams narrower
  // and wider than k.
  struct batch_case {
    std::uint64_t ef, k;
    storage_kind_value kind;
  };
  const batch_case cases[] = {
      {16, 10, storage_int8}, {64, 10, storage_int8}, {5, 10, storage_int8},
      {64, 10, storage_none}, {48, 256, storage_int8}};
  ASSERT_GE(queries_held(), nq);
  for (const batch_case& c : cases) {
    test::store_and_statistics setting(index(), c.kind, false);
    for (const std::uint64_t threads : {0, 1, 2, 7, 64}) {
      SCOPED_TRACE(testing::Message() << "ef " << c.ef << ", k " << c.k << ", store "
                                      << int{c.kind} << ", threads " << threads);
      batch_arrays out(nq, c.k);
      ASSERT_EQ(out.search(handle, queries.data(), nq, c.k, c.ef, threads), nembra_status_ok);
      expect_rows_are_single_searches(out, c.k, c.ef);
    }
  }
}

TEST_F(BatchSearch, RowsAboveTheSingleSearchLimitHoldKEntries) {
  // k is not capped: rows of 300 entries, filled as far as the beam reaches, equal to
  // search_one_query with the same k.
  constexpr std::uint64_t k = 300, ef = 400, count = 5;
  batch_arrays out(count, k);
  ASSERT_EQ(out.search(handle, queries.data(), count, k, ef, 3), nembra_status_ok);
  test::context_ptr context = test::make_context(handle, ef);
  std::vector<result_entry> expected(k);
  for (std::uint64_t q = 0; q < count; ++q) {
    const std::uint64_t n =
        search_one_query(index(), context_of(context.get()), query(q), expected.data(), k);
    ASSERT_GT(n, search_k_limit);
    ASSERT_EQ(out.counts[q], n);
    std::vector<result_entry> row(n);
    for (std::uint64_t i = 0; i < n; ++i) row[i] = {out.ids[q * k + i], out.scores[q * k + i]};
    expected.resize(n);
    test::expect_same_results(expected, row.data(), n);
    expected.resize(k);
    for (std::uint64_t i = n; i < k; ++i) EXPECT_EQ(out.ids[q * k + i], marker_id);
  }
}

TEST_F(BatchSearch, EmptyRequestsWriteNoResults) {
  // nq 0 writes nothing at all; k 0 and ef 0 set every count to 0 and write no result.
  batch_arrays none(1, 4);
  EXPECT_EQ(none.search(handle, queries.data(), 0, 4, 16, 4), nembra_status_ok);
  EXPECT_TRUE(none.results_untouched());
  EXPECT_EQ(none.counts[0], marker_count);

  struct empty_case {
    const char* name;
    std::uint64_t k, ef;
  };
  const empty_case cases[] = {{"k 0", 0, 16}, {"ef 0", 4, 0}};
  for (const empty_case& c : cases) {
    for (const std::uint64_t threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << c.name << ", threads " << threads);
      batch_arrays out(nq, 4);
      EXPECT_EQ(out.search(handle, queries.data(), nq, c.k, c.ef, threads), nembra_status_ok);
      EXPECT_TRUE(out.results_untouched());
      EXPECT_TRUE(std::all_of(out.counts.begin(), out.counts.end(),
                              [](std::uint64_t n) { return n == 0; }));
    }
  }
}

TEST_F(BatchSearch, OversizedRequestsFailBeforeAllocatingOrWriting) {
  // nq x k of 2^60, or beyond 64 bits, is refused before anything is allocated, started or
  // written; the arrays are far smaller than the request.
  struct oversized_case {
    const char* name;
    std::uint64_t nq, k;
  };
  const oversized_case cases[] = {
      {"2^30 x 2^30 = 2^60", std::uint64_t{1} << 30, std::uint64_t{1} << 30},
      {"1 x 2^60", 1, std::uint64_t{1} << 60},
      {"2^32 x 2^32 overflows", std::uint64_t{1} << 32, std::uint64_t{1} << 32},
      {"UINT64_MAX x 2 overflows", UINT64_MAX, 2}};
  test::fault_scope faults;
  for (const oversized_case& c : cases) {
    SCOPED_TRACE(c.name);
    batch_arrays out(2, 4);
    test::fail_nth(fault::allocation, 0);  // counts from here
    test::fail_nth(fault::thread_start, 0);
    EXPECT_EQ(out.search(handle, queries.data(), c.nq, c.k, 16, 4), nembra_status_failed);
    EXPECT_EQ(test::calls(fault::allocation), 0u);
    EXPECT_EQ(test::calls(fault::thread_start), 0u);
    EXPECT_TRUE(out.results_untouched());
    EXPECT_EQ(out.counts[0], marker_count);
  }
}

TEST_F(BatchSearch, StartsMinOfThreadsAndQueriesWorkersAndNoneForOne) {
  struct workers_case {
    std::uint64_t threads, nq, started;
  };
  const workers_case cases[] = {{0, nq, 0},   {1, nq, 0},        {2, nq, 2},  {7, nq, 7},
                                {64, nq, nq}, {UINT64_MAX, 3, 3}, {5, 1, 0},   {5, 0, 0}};
  test::fault_scope faults;
  for (const workers_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "threads " << c.threads << ", nq " << c.nq);
    EXPECT_EQ(batch_worker_count(c.threads, c.nq), std::max<std::uint64_t>(c.started, 1));
    batch_arrays out(c.nq, 3);
    test::fail_nth(fault::thread_start, 0);  // counts from here
    ASSERT_EQ(out.search(handle, queries.data(), c.nq, 3, 16, c.threads), nembra_status_ok);
    EXPECT_EQ(test::calls(fault::thread_start), c.started);
  }
}

TEST_F(BatchSearch, AllocationsDoNotGrowWithTheQueries) {
  // Everything is sized before the searches start: the same allocations for 4 queries as for
  // 23, with the same number of workers.
  test::fault_scope faults;
  std::uint64_t allocations[2];
  const std::uint64_t counts[2] = {4, nq};
  for (int i = 0; i < 2; ++i) {
    batch_arrays out(counts[i], 10);
    test::fail_nth(fault::allocation, 0);  // counts from here
    ASSERT_EQ(out.search(handle, queries.data(), counts[i], 10, 32, 4), nembra_status_ok);
    allocations[i] = test::calls(fault::allocation);
  }
  EXPECT_EQ(allocations[0], allocations[1]);
}

TEST_F(BatchSearch, EachFailureJoinsFreesAndWritesNoResult) {
  // A failure at every allocation (on the calling thread alone, and with workers) and at every
  // worker start returns -1, leaves no block behind and writes no id or score; the attempt
  // past the last failure point succeeds with the right rows.
  struct failure_case {
    fault kind;
    std::uint64_t threads;
  };
  const failure_case cases[] = {
      {fault::allocation, 1}, {fault::allocation, 4}, {fault::thread_start, 4}};
  constexpr std::uint64_t k = 10, ef = 32;
  test::fault_scope faults;
  for (const failure_case& c : cases) {
    SCOPED_TRACE(testing::Message() << "fault " << static_cast<int>(c.kind) << ", threads "
                                    << c.threads);
    const std::int64_t blocks = test::live_blocks();
    std::int32_t status = 0;
    batch_arrays out(nq, k);
    const std::uint64_t attempts = test::for_each_failure_point(
        c.kind,
        [&] {
          out = batch_arrays(nq, k);
          status = out.search(handle, queries.data(), nq, k, ef, c.threads);
        },
        [&](std::uint64_t n, bool fired) {
          SCOPED_TRACE(testing::Message() << "failure point " << n);
          EXPECT_EQ(test::live_blocks(), blocks);
          if (!fired) return;
          EXPECT_EQ(status, nembra_status_failed);
          EXPECT_TRUE(out.results_untouched());
        });
    EXPECT_EQ(status, nembra_status_ok);
    expect_rows_are_single_searches(out, k, ef);
    EXPECT_GT(attempts, c.kind == fault::thread_start ? c.threads : 2);
  }
}

TEST(BatchSearchEmptyIndex, GivesEveryQueryNoResults) {
  test::owned_index index = test::new_index();
  const std::vector<float> queries = test::clustered_vectors(6, 2, 0.5f, 3);
  for (const std::uint64_t threads : {1, 3}) {
    batch_arrays out(6, 5);
    ASSERT_EQ(out.search(index.get(), queries.data(), 6, 5, 16, threads), nembra_status_ok);
    EXPECT_TRUE(out.results_untouched());
    EXPECT_TRUE(std::all_of(out.counts.begin(), out.counts.end(),
                            [](std::uint64_t n) { return n == 0; }));
  }
}

TEST_F(BatchSearch, RotatingQueriesTogetherEqualsOneAtATime) {
  // The block rotation of a batch worker: queries apart by a stride, any count; every value
  // bit for bit rotate_vector's.
  for (const std::uint64_t stride : {std::uint64_t{1}, std::uint64_t{3}}) {
    for (std::uint64_t count = 1; count <= 17 && count * stride <= queries_held(); ++count) {
      SCOPED_TRACE(testing::Message() << count << " queries, stride " << stride);
      std::vector<float> together(count * dim), alone(dim);
      rotate_vectors(index(), queries.data(), stride * dim, count, together.data(), dim);
      for (std::uint64_t v = 0; v < count; ++v) {
        rotate_vector(index(), query(v * stride), alone.data());
        for (std::uint64_t i = 0; i < dim; ++i) {
          ASSERT_EQ(std::bit_cast<std::uint32_t>(together[v * dim + i]),
                    std::bit_cast<std::uint32_t>(alone[i]))
              << "query " << v << ", value " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace nembra
