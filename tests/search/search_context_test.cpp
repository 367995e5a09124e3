// Search contexts: what they are sized for, how they fail and are freed, and what a search does
// with a context made before the index grew.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "api/handles.h"
#include "fault_injection.h"
#include "nembra.h"
#include "search/knn_search.h"
#include "search/search_context.h"
#include "search_fixture.h"

namespace nembra {
namespace {

using test::fault;

// Two indexes shared by the tests that only make contexts on them: an empty one and one holding
// a few vectors.
class Contexts : public ::testing::Test {
 protected:
  static constexpr std::uint64_t small_count = 5;

  static void SetUpTestSuite() {
    empty = test::new_index().release();
    small = test::new_index().release();
    test::add_vectors(small, test::clustered_vectors(small_count, 2, 0.5f, 1), 0);
  }
  static void TearDownTestSuite() {
    nembra_index_destroy(empty);
    nembra_index_destroy(small);
  }

  static nembra_index* empty;
  static nembra_index* small;
};

nembra_index* Contexts::empty = nullptr;
nembra_index* Contexts::small = nullptr;

TEST_F(Contexts, InitSizesEveryBufferFromTheBuildEfAndSlotCount) {
  struct sizing {
    nembra_index* index;
    std::uint64_t ef;
    std::uint64_t slots_served;
  };
  // An empty index still gives a context sized for one slot; ef 0 allocates no pool or beam.
  const sizing cases[] = {{empty, 0, 1},
                          {empty, 1, 1},
                          {empty, 64, 1},
                          {small, 3, small_count},
                          {small, 64, small_count}};
  for (const sizing& c : cases) {
    SCOPED_TRACE(testing::Message() << c.slots_served << " slots, ef " << c.ef);
    search_context context;
    ASSERT_EQ(search_context_init(context, record_of(c.index), c.ef), error::none);
    EXPECT_EQ(context.rotated_query.length(), dim);
    EXPECT_EQ(context.scoring_query.length(), dim);
    EXPECT_EQ(context.score_table.length(), 8 * dim);
    EXPECT_EQ(context.query_projection.length(), has_projection ? routing_bits : 0);
    EXPECT_EQ(context.rerank_pool.length(), c.ef);
    EXPECT_EQ(context.scratch.visited.bit_length(), c.slots_served);
    EXPECT_EQ(context.scratch.candidate_buffer.length(), c.slots_served);
    EXPECT_EQ(context.scratch.beam_buffer.length(), c.ef);
    EXPECT_EQ(context.sized_slot_count, c.slots_served);
    EXPECT_EQ(context.ef, c.ef);
    EXPECT_EQ(context.rerank_factor, 4u);
    search_context_release(context);
    EXPECT_EQ(context.rotated_query.data(), nullptr);
    EXPECT_EQ(context.rerank_pool.data(), nullptr);
    EXPECT_EQ(context.scratch.candidate_buffer.data(), nullptr);
  }
}

TEST_F(Contexts, EfZeroReturnsNullBeforeAllocatingAnything) {
  test::fault_scope faults;
  test::fail_nth(fault::allocation, 0);  // counts from here
  EXPECT_EQ(nembra_context_create(small, 0), nullptr);
  EXPECT_EQ(test::calls(fault::allocation), 0u);
}

TEST_F(Contexts, AnUnrepresentablePoolFailsAfterTheQueryBuffersAndFreesThem) {
  // The record and the three query buffers come first; the pool's size is refused before it
  // is asked for.
  test::fault_scope faults;
  for (const std::uint64_t ef : {std::uint64_t{1} << 60, (std::uint64_t{1} << 60) + 1,
                                 std::uint64_t{UINT64_MAX}}) {
    SCOPED_TRACE(ef);
    const std::int64_t blocks = test::live_blocks();
    test::fail_nth(fault::allocation, 0);
    EXPECT_EQ(nembra_context_create(small, ef), nullptr);
    EXPECT_EQ(test::calls(fault::allocation), 4u);
    EXPECT_EQ(test::live_blocks(), blocks);
  }
}

TEST_F(Contexts, RunningOutOfMemoryAnywhereReturnsNullAndFreesEverything) {
  test::fault_scope faults;
  const std::int64_t blocks = test::live_blocks();
  nembra_context* made = nullptr;
  const std::uint64_t attempts = test::for_each_failure_point(
      fault::allocation, [&] { made = nembra_context_create(small, 16); },
      [&](std::uint64_t n, bool failed) {
        SCOPED_TRACE(n);
        if (failed) {
          EXPECT_EQ(made, nullptr);
          EXPECT_EQ(test::live_blocks(), blocks);
        } else {
          EXPECT_NE(made, nullptr);
        }
        nembra_context_destroy(made);
        made = nullptr;
      });
  // The record, three query buffers, the pool, the projection where there is one, and the
  // scratch's visited set, candidate buffer and beam buffer.
  EXPECT_EQ(attempts, (has_projection ? 9u : 8u) + 1);
  EXPECT_EQ(test::live_blocks(), blocks);
}

// A context's ef far beyond the index (but below 2^60) works, sizes its beam buffer and re-rank
// pool by what its searches can reach, and finds what a covering ef finds, in single and batch
// searches. Such an ef once sized both by ef itself: 32 GiB for a 100-vector index at 2^30.
TEST(ContextWidths, EfBeyondTheIndexFindsWhatACoveringEfFinds) {
  const std::uint64_t count = 100;
  const std::vector<float> vectors = test::clustered_vectors(count + 10, 4, 0.5f, 78);
  test::owned_index handle = test::new_index();
  test::add_vectors(handle.get(),
                    std::vector<float>(vectors.begin(), vectors.begin() + count * dim), 0);
  const float* queries = &vectors[count * dim];
  const std::uint64_t k = 30;

  test::context_ptr covering = test::make_context(handle.get(), 4096);
  std::vector<std::uint64_t> ids(k), expected_ids(k);
  std::vector<float> scores(k), expected_scores(k);
  for (const std::uint64_t ef : {std::uint64_t{1} << 30, std::uint64_t{1} << 40,
                                 (std::uint64_t{1} << 60) - 1}) {
    SCOPED_TRACE(testing::Message() << "ef " << ef);
    test::context_ptr context = test::make_context(handle.get(), ef);
    ASSERT_NE(context, nullptr);
    const search_context& inside = context_of(context.get());
    EXPECT_EQ(inside.ef, ef);
    EXPECT_EQ(inside.scratch.beam_buffer.length(), beam_buffer_floor);
    EXPECT_EQ(inside.rerank_pool.length(), beam_buffer_floor);
    for (std::uint64_t q = 0; q < 10; ++q) {
      const float* query = queries + q * dim;
      const std::uint64_t n = nembra_search(handle.get(), context.get(), query, k, ids.data(),
                                            scores.data());
      ASSERT_EQ(n, nembra_search(handle.get(), covering.get(), query, k, expected_ids.data(),
                                 expected_scores.data()));
      EXPECT_EQ(ids, expected_ids) << "query " << q;
      EXPECT_EQ(scores, expected_scores) << "query " << q;
    }
    std::vector<std::uint64_t> batch_ids(10 * k), batch_counts(10);
    std::vector<float> batch_scores(10 * k);
    ASSERT_EQ(nembra_search_batch(handle.get(), queries, 10, k, ef, 2, batch_ids.data(),
                                  batch_scores.data(), batch_counts.data()),
              nembra_status_ok);
    for (std::uint64_t q = 0; q < 10; ++q) {
      const std::uint64_t n = nembra_search(handle.get(), covering.get(), queries + q * dim, k,
                                            expected_ids.data(), expected_scores.data());
      ASSERT_EQ(batch_counts[q], n);
      for (std::uint64_t i = 0; i < n; ++i) {
        EXPECT_EQ(batch_ids[q * k + i], expected_ids[i]);
        EXPECT_EQ(batch_scores[q * k + i], expected_scores[i]);
      }
    }
  }
}

TEST(ContextDestroy, NullIsIgnoredAndEitherOrderFreesEverything) {
  nembra_context_destroy(nullptr);
  const std::int64_t blocks = test::live_blocks();
  for (const bool index_first : {true, false}) {
    SCOPED_TRACE(index_first ? "index first" : "context first");
    nembra_index* index = test::new_index().release();
    const std::vector<float> vectors = test::clustered_vectors(4, 1, 0.5f, 3);
    test::add_vectors(index, vectors, 0);
    nembra_context* context = nembra_context_create(index, 8);
    ASSERT_NE(context, nullptr);
    std::uint64_t ids[4];
    float scores[4];
    EXPECT_EQ(nembra_search(index, context, vectors.data(), 4, ids, scores), 4u);
    if (index_first) {
      nembra_index_destroy(index);
      nembra_context_destroy(context);
    } else {
      nembra_context_destroy(context);
      nembra_index_destroy(index);
    }
    EXPECT_EQ(test::live_blocks(), blocks);
  }
}

// A context follows the index it was made for only as far as the slot count it was sized for:
// made on an empty index it serves one slot; once the index holds more, searches with it give
// nothing and write nothing, and a new context finds the vectors.
TEST(ContextLifecycle, ServesTheSlotsItWasSizedForAndNothingAfterTheIndexGrew) {
  test::owned_index index = test::new_index();
  const std::vector<float> vectors = test::clustered_vectors(40, 2, 0.5f, 4);
  test::context_ptr early = test::make_context(index.get(), 16);
  std::vector<std::uint64_t> ids(10, 777);
  std::vector<float> scores(10, -5.0f);

  EXPECT_EQ(nembra_search(index.get(), early.get(), vectors.data(), 10, ids.data(), scores.data()),
            0u);
  ASSERT_EQ(nembra_index_add(index.get(), 100, &vectors[0]), nembra_status_ok);
  EXPECT_EQ(nembra_search(index.get(), early.get(), vectors.data(), 10, ids.data(), scores.data()),
            1u);
  EXPECT_EQ(ids[0], 100u);
  EXPECT_EQ(ids[1], 777u);

  for (std::uint64_t i = 1; i < 40; ++i) {
    ASSERT_EQ(nembra_index_add(index.get(), 100 + i, &vectors[i * dim]), nembra_status_ok);
  }
  std::fill(ids.begin(), ids.end(), 777);
  std::fill(scores.begin(), scores.end(), -5.0f);
  EXPECT_EQ(nembra_search(index.get(), early.get(), vectors.data(), 10, ids.data(), scores.data()),
            0u);
  EXPECT_EQ(ids, std::vector<std::uint64_t>(10, 777));
  EXPECT_EQ(scores, std::vector<float>(10, -5.0f));

  // The core refuses such a context as well, before it rotates the query into it.
  search_context& stale = context_of(early.get());
  std::fill(stale.rotated_query.begin(), stale.rotated_query.end(), 3.0f);
  result_entry out[10];
  std::fill(std::begin(out), std::end(out), result_entry{777, -5.0f});
  EXPECT_EQ(search_one_query(record_of(index.get()), stale, vectors.data(), out, 10), 0u);
  EXPECT_EQ(out[0].id, 777u);
  EXPECT_EQ(stale.rotated_query[0], 3.0f);

  test::context_ptr fresh = test::make_context(index.get(), 16);
  EXPECT_EQ(nembra_search(index.get(), fresh.get(), vectors.data(), 10, ids.data(), scores.data()),
            10u);
  EXPECT_EQ(ids[0], 100u);

  // A removal keeps its slot: one removal and one addition leave 40 live vectors in 41 slots.
  ASSERT_EQ(nembra_index_remove(index.get(), 100), nembra_status_ok);
  ASSERT_EQ(nembra_index_add(index.get(), 200, &vectors[0]), nembra_status_ok);
  EXPECT_EQ(nembra_index_len(index.get()), 40u);
  EXPECT_EQ(nembra_search(index.get(), fresh.get(), vectors.data(), 10, ids.data(), scores.data()),
            0u);
}

}  // namespace
}  // namespace nembra
