// The fan-out's rule for a worker that cannot be started, with the steps it takes recorded in
// order: which shares start on workers, which the calling thread runs, the joins and the result.
#include <gtest/gtest.h>

#include <string>

#include "platform/fan_out.h"

namespace nembra {
namespace {

struct fan_out_case {
  const char* name;
  std::uint64_t shares;
  bool caller_first;
  platform::start_failure policy;
  std::uint64_t failing_start;  // the share whose start fails; shares: none fails
  const char* steps;            // s: started, r: run here, j: joined, each with its share
  error result;
};

TEST(FanOut, StartsRunsHereAndJoinsAsThePolicySays) {
  using platform::start_failure;
  const fan_out_case cases[] = {
      {"all on workers", 3, false, start_failure::fail_call, 3, "s0 s1 s2 j0 j1 j2", error::none},
      {"caller takes share 0", 3, true, start_failure::fail_call, 3, "s1 s2 r0 j1 j2",
       error::none},
      {"one share, caller first: no worker", 1, true, start_failure::fail_call, 1, "r0",
       error::none},
      {"no shares", 0, true, start_failure::caller_runs_share, 0, "", error::none},
      {"a failed start fails the call once the started are joined", 4, false,
       start_failure::fail_call, 2, "s0 s1 j0 j1", error::thread_start},
      {"the first start fails: nothing to join", 2, false, start_failure::fail_call, 0, "",
       error::thread_start},
      {"the caller runs the failed share and every later one", 4, true,
       start_failure::caller_runs_share, 2, "s1 r0 r2 r3 j1", error::none},
      {"the caller runs everything when no worker starts", 3, true,
       start_failure::caller_runs_share, 1, "r0 r1 r2", error::none},
  };
  for (const fan_out_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string steps;
    auto step = [&](char kind, std::uint64_t share) {
      if (!steps.empty()) steps += ' ';
      steps += kind + std::to_string(share);
    };
    const error result = platform::fan_out(
        c.shares, c.caller_first, c.policy,
        [&](std::uint64_t s) {
          if (s == c.failing_start) return error::thread_start;
          step('s', s);
          return error::none;
        },
        [&](std::uint64_t s) { step('r', s); }, [&](std::uint64_t s) { step('j', s); });
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(result, c.result);
  }
}

}  // namespace
}  // namespace nembra
