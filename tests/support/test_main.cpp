// The main of every GoogleTest program here: GoogleTest's own, except that a run whose filter
// selects no test fails. Without it a GTEST_FILTER that matches nothing (a test renamed, a
// pattern mistyped) passes, since GoogleTest 1.12 has no flag against it; reading the count of
// what was selected, rather than the printed summary, holds whatever GTEST_COLOR or another
// output setting does to the text.
#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  // --gtest_list_tests runs nothing by design.
  if (!GTEST_FLAG_GET(list_tests) &&
      testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::fprintf(stderr, "no test selected: the filter \"%s\" (GTEST_FILTER or --gtest_filter) "
                         "matches none of this program's tests\n",
                 GTEST_FLAG_GET(filter).c_str());
    return 1;
  }
  return status;
}
