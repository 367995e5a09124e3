// The bounded top-k heap: its exact mechanics decide ties, so they are checked entry by entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "float_values.h"
#include "search/topk_heap.h"

namespace nembra {
namespace {

using test::nan_value;
using test::infinity;

std::vector<std::uint64_t> ids_of(const result_entry* entries, std::uint64_t n) {
  std::vector<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < n; ++i) ids.push_back(entries[i].id);
  return ids;
}

struct offer_case {
  const char* name;
  std::uint64_t capacity;
  std::vector<result_entry> offers;
  std::vector<std::uint64_t> drained;  // ids, best first
};

TEST(TopkHeap, OffersAndDrainFollowTheExactMechanics) {
  enum : std::uint64_t { a = 1, b, c, d, e };
  const offer_case cases[] = {
      // An equal score never displaces the minimum: D is dropped, and the drain gives C before
      // A.
      {"A B C D", 2, {{a, 2.0f}, {b, 1.0f}, {c, 2.0f}, {d, 2.0f}}, {c, a}},
      // Among equal scores the drain order is what the pops give, not the order of arrival.
      {"four equal", 4, {{a, 1.0f}, {b, 1.0f}, {c, 1.0f}, {d, 1.0f}}, {b, c, d, a}},
      {"replace the minimum", 3, {{a, 1.0f}, {b, 2.0f}, {c, 1.0f}, {d, 3.0f}}, {d, b, c}},
      {"fewer offers than room", 5, {{a, -1.0f}, {b, 4.0f}}, {b, a}},
      {"no room", 0, {{a, 1.0f}}, {}},
      // NaN ranks below every number: it never displaces, and any number displaces it.
      {"NaN offered to a full heap", 2, {{a, 1.0f}, {b, 2.0f}, {c, nan_value}}, {b, a}},
      {"NaN at the root", 2, {{a, nan_value}, {b, 1.0f}, {c, 5.0f}, {e, 9.0f}}, {e, c}},
      {"NaN below a full heap's numbers", 3,
       {{a, 4.0f}, {b, nan_value}, {c, 3.0f}, {d, 1.0f}, {e, 2.0f}}, {a, c, e}},
      // Kept only while there is room, and then drained last, after -infinity.
      {"NaN kept while there is room", 4,
       {{a, nan_value}, {b, -infinity}, {c, 1.0f}}, {c, b, a}},
      {"two NaNs, then numbers", 3,
       {{a, nan_value}, {b, nan_value}, {c, 1.0f}, {d, 0.5f}, {e, 2.0f}}, {e, c, d}},
      {"NaNs only", 2, {{a, nan_value}, {b, nan_value}, {c, nan_value}}, {b, a}},
      // Infinities are numbers and keep their order and ties.
      {"infinities", 3,
       {{a, infinity}, {b, -infinity}, {c, infinity}, {d, -infinity}, {e, 0.0f}}, {a, c, e}},
  };
  for (const offer_case& t : cases) {
    SCOPED_TRACE(t.name);
    std::vector<result_entry> storage(t.capacity + 1, result_entry{99, -7.0f});
    topk_heap heap = topk_heap_over(storage.data(), t.capacity);
    for (const result_entry& entry : t.offers) topk_heap_offer(heap, entry);
    const std::uint64_t n = topk_heap_drain(heap);
    EXPECT_EQ(heap.len, 0u);
    EXPECT_EQ(ids_of(storage.data(), n), t.drained);
    EXPECT_EQ(storage[t.capacity].id, 99u);  // nothing written past the capacity
  }
}

TEST(TopkHeap, PopMinTakesTheLowestAndReportsAnEmptyHeap) {
  result_entry storage[4];
  topk_heap heap = topk_heap_over(storage, 4);
  result_entry out{0, 0.0f};
  EXPECT_FALSE(topk_heap_pop_min(heap, out));
  for (float score : {3.0f, -1.0f, 2.0f}) topk_heap_push(heap, {heap.len, score});
  ASSERT_TRUE(topk_heap_pop_min(heap, out));
  EXPECT_EQ(out.score, -1.0f);
  EXPECT_EQ(out.id, 1u);
  ASSERT_TRUE(topk_heap_pop_min(heap, out));
  EXPECT_EQ(out.score, 2.0f);
  EXPECT_EQ(heap.len, 1u);
}

TEST(TopkHeap, KeepsTheBestScoresOfARandomStream) {
  std::mt19937 random(17);
  std::uniform_int_distribution<int> coarse(0, 40);  // many ties
  for (std::uint64_t capacity : {1, 2, 7, 16, 100}) {
    std::vector<result_entry> offers;
    for (std::uint64_t i = 0; i < 300; ++i) offers.push_back({i, coarse(random) * 0.25f});
    std::vector<result_entry> storage(capacity);
    topk_heap heap = topk_heap_over(storage.data(), capacity);
    for (const result_entry& entry : offers) topk_heap_offer(heap, entry);
    const std::uint64_t n = topk_heap_drain(heap);
    ASSERT_EQ(n, capacity);

    std::vector<float> best;
    for (const result_entry& entry : offers) best.push_back(entry.score);
    std::sort(best.begin(), best.end(), std::greater<>());
    for (std::uint64_t i = 0; i < n; ++i) {
      ASSERT_EQ(storage[i].score, best[i]) << capacity << " " << i;
      ASSERT_EQ(offers[storage[i].id].score, storage[i].score);  // ids travel with scores
    }
  }
}

// A stream of numbers with NaNs among them gives exactly what the numbers alone give, then
// NaNs in whatever room is left: a NaN neither blocks nor takes the place of a number.
TEST(TopkHeap, NaNsAmongNumbersLeaveTheNumbersResult) {
  std::mt19937 random(23);
  std::uniform_int_distribution<int> coarse(-20, 20);
  for (const std::uint64_t nan_every : {2, 3, 7}) {
    for (std::uint64_t capacity : {1, 2, 5, 16, 64, 200}) {
      SCOPED_TRACE(testing::Message() << "a NaN every " << nan_every << ", capacity " << capacity);
      std::vector<result_entry> offers;
      std::vector<result_entry> numbers;
      for (std::uint64_t i = 0; i < 150; ++i) {
        const bool nan = random() % nan_every == 0;
        offers.push_back({i, nan ? nan_value : coarse(random) * 0.5f});
        if (!nan) numbers.push_back(offers.back());
      }
      std::vector<result_entry> mixed(capacity);
      topk_heap heap = topk_heap_over(mixed.data(), capacity);
      for (const result_entry& entry : offers) topk_heap_offer(heap, entry);
      const std::uint64_t n = topk_heap_drain(heap);

      std::vector<result_entry> alone(capacity);
      topk_heap numbers_heap = topk_heap_over(alone.data(), capacity);
      for (const result_entry& entry : numbers) topk_heap_offer(numbers_heap, entry);
      const std::uint64_t m = topk_heap_drain(numbers_heap);

      ASSERT_EQ(n, std::min<std::uint64_t>(capacity, offers.size()));
      for (std::uint64_t i = 0; i < n; ++i) {
        if (i < m) {
          EXPECT_EQ(mixed[i].score, alone[i].score) << "rank " << i;
        } else {
          EXPECT_TRUE(std::isnan(mixed[i].score)) << "rank " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace nembra
