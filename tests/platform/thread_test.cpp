// Worker threads: the body runs with its argument on a stack of the promised size, and a join
// returns only after the body has ended.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/thread.h"
#include "thread_stack.h"

namespace nembra {
namespace {

struct probe {
  std::atomic<bool> finished{false};
  std::size_t stack_size = 0;
};

void measure_stack_then_finish(void* argument) {
  auto* p = static_cast<probe*>(argument);
  p->stack_size = test::current_thread_stack_size();
  // Late enough that a join which did not wait would see the flag still clear.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  p->finished = true;
}

TEST(WorkerThread, RunsTheBodyOnASixteenMebibyteStackAndJoinWaitsForIt) {
  probe probes[3];
  platform::worker_thread workers[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(platform::start_worker(workers[i], measure_stack_then_finish, &probes[i]),
              error::none);
  }
  for (int i = 0; i < 3; ++i) {
    platform::join_worker(workers[i]);
    EXPECT_TRUE(probes[i].finished);
    EXPECT_GE(probes[i].stack_size, platform::worker_stack_size);
  }
}

}  // namespace
}  // namespace nembra
