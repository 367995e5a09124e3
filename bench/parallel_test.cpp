// The benchmark's threads: the items are cut into contiguous shares, and every way out of
// parallel_for (a thread that cannot start, a share that throws) joins each thread it started
// before it gives the failure back: a thread left unjoined would end the process.
#include "parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bench_failure.h"

namespace nembra_bench {
namespace {

using range = std::pair<std::uint64_t, std::uint64_t>;

TEST(ParallelFor, CutsTheItemsIntoOneContiguousSharePerThread) {
  struct cut_case {
    std::uint64_t count, threads;
    std::vector<range> shares;
  };
  const cut_case cases[] = {
      {10, 3, {{0, 3}, {3, 6}, {6, 10}}},
      {3, 8, {{0, 1}, {1, 2}, {2, 3}}},  // no more threads than items
      {5, 1, {{0, 5}}},
      {0, 4, {{0, 0}}},  // one empty share: the body still runs once
      {7, 0, {{0, 7}}},  // at least one thread
  };
  for (const cut_case& c : cases) {
    std::mutex lock;
    std::vector<range> seen(c.shares.size(), {99, 99});
    std::atomic<int> runs{0};
    parallel_for(c.count, c.threads, "the test", [&](std::uint64_t share, std::uint64_t begin,
                                                     std::uint64_t end) {
      ++runs;
      const std::lock_guard<std::mutex> held(lock);
      ASSERT_LT(share, seen.size());
      seen[share] = {begin, end};
    });
    EXPECT_EQ(share_count(c.count, c.threads), c.shares.size());
    EXPECT_EQ(runs, static_cast<int>(c.shares.size())) << c.count << " items, " << c.threads;
    EXPECT_EQ(seen, c.shares) << c.count << " items on " << c.threads << " threads";
  }
}

// Starts threads with std::thread until the `fail_at`-th (from 0), which throws `failure`.
template <class Failure>
thread_starter failing_starter(int fail_at, Failure failure, std::atomic<int>& started) {
  return [fail_at, failure, &started](std::function<void()> work) {
    if (started == fail_at) throw failure;
    ++started;
    return std::thread(std::move(work));
  };
}

TEST(ParallelFor, AThreadThatCannotStartStopsTheRunOnceTheStartedOnesAreJoined) {
  std::atomic<int> started{0}, finished{0};
  const thread_starter start = failing_starter(
      3, std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)),
      started);
  try {
    parallel_for(8, 8, "the ground truth", [&](std::uint64_t, std::uint64_t, std::uint64_t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++finished;
    }, start);
    FAIL() << "a thread that could not start went unsaid";
  } catch (const bench_failure& failure) {
    const std::string message = failure.what();
    EXPECT_NE(message.find("cannot start thread 4 of 8 for the ground truth: "),
              std::string::npos) << message;
    EXPECT_NE(message.find(std::strerror(EAGAIN)), std::string::npos) << message;
    EXPECT_NE(message.find("fewer --threads need less"), std::string::npos) << message;
  }
  // The three that started ran to their end before the failure came back.
  EXPECT_EQ(started, 3);
  EXPECT_EQ(finished, 3);
}

TEST(ParallelFor, AnyOtherFailureToStartIsGivenBackAsItWas) {
  std::atomic<int> started{0}, finished{0};
  const thread_starter start = failing_starter(1, std::bad_alloc(), started);
  EXPECT_THROW(parallel_for(4, 4, "the test", [&](std::uint64_t, std::uint64_t, std::uint64_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++finished;
  }, start), std::bad_alloc);
  EXPECT_EQ(finished, 1);
}

TEST(ParallelFor, AShareThatThrowsLetsTheOthersFinishThenItsExceptionComesBack) {
  std::atomic<int> finished{0};
  EXPECT_THROW(parallel_for(4, 4, "the test", [&](std::uint64_t share, std::uint64_t,
                                                  std::uint64_t) {
    if (share == 1) throw std::bad_alloc();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++finished;
  }), std::bad_alloc);
  EXPECT_EQ(finished, 3);

  // Of several, the first by share: share 1's, though share 3 throws first in time.
  try {
    parallel_for(4, 4, "the test", [&](std::uint64_t share, std::uint64_t, std::uint64_t) {
      if (share == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        throw bench_failure("share 1");
      }
      if (share == 3) throw bench_failure("share 3");
    });
    FAIL() << "the shares' failures went unsaid";
  } catch (const bench_failure& failure) {
    EXPECT_STREQ(failure.what(), "share 1");
  }
}

}  // namespace
}  // namespace nembra_bench
