// The contracts' preconditions that the fast paths do not test: compiled into the sanitizer
// builds, where a broken one ends the process naming the condition, and out of Release.
#include <gtest/gtest.h>

#include <functional>

#include "base/bitset.h"
#include "base/list.h"
#include "search/topk_heap.h"

namespace nembra {
namespace {

TEST(PreconditionChecks, ABrokenOneEndsTheProcessNamingItsCondition) {
#if !defined(NEMBRA_CHECKS)
  GTEST_SKIP() << "the precondition checks are compiled in only in the sanitizer builds";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  bitset bits;
  ASSERT_EQ(bits.resize(10), error::none);
  growable_list<int> list;
  ASSERT_EQ(list.push_back(1), error::none);
  fixed_slice<float> slice;
  ASSERT_EQ(slice.allocate(3), error::none);
  result_entry storage[2] = {};
  topk_heap full = topk_heap_over(storage, 2);
  topk_heap_push(full, {1, 1.0f});
  topk_heap_push(full, {2, 2.0f});

  struct check_case {
    const char* name;
    std::function<void()> breaks;
    const char* condition;
  };
  const check_case cases[] = {
      {"bitset test past its length", [&] { (void)bits.test(10); }, "i < bit_length_"},
      {"bitset set past its length", [&] { bits.set(64); }, "i < bit_length_"},
      {"list element past its length", [&] { (void)list[1]; }, "i < length_"},
      {"slice element past its length", [&] { (void)slice[3]; }, "i < length_"},
      {"push onto a full top-k heap", [&] { topk_heap_push(full, {3, 3.0f}); },
       "heap.len < heap.capacity"},
  };
  for (const check_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.breaks(), std::string("broken precondition: ") + c.condition);
  }
  // Within bounds nothing is reported.
  EXPECT_FALSE(bits.test(9));
  EXPECT_EQ(list[0], 1);
#endif
}

}  // namespace
}  // namespace nembra
