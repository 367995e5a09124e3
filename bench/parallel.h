// The benchmark's own threads: a range of items cut into one contiguous share per thread.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>

namespace nembra_bench {

// The shares parallel_for cuts `count` items into: one per thread, no more than the items, at
// least one.
std::uint64_t share_count(std::uint64_t count, std::uint64_t threads);

// The work of one share: the items [begin, end).
using share_body = std::function<void(std::uint64_t share, std::uint64_t begin, std::uint64_t end)>;

// Starts a thread that runs `work`, as std::thread's constructor does (and throws what it
// throws); tests give one that fails.
using thread_starter = std::function<std::thread(std::function<void()> work)>;

// Runs body(share, begin, end) on share_count(count, threads) threads, share s taking the items
// [count * s / shares, count * (s + 1) / shares). Every thread that started is joined before
// this returns or throws, so nothing of a share outlives the call:
// - a thread that cannot start stops the starting, and once the others are joined throws
//   bench_failure naming the thread, `what` the threads were for, the system's reason and that
//   fewer --threads need less;
// - a share whose body throws lets the others finish; the first such exception by share is
//   then rethrown as it was (std::bad_alloc stays std::bad_alloc).
// `start` starts each thread; empty, std::thread's own constructor does.
void parallel_for(std::uint64_t count, std::uint64_t threads, const char* what,
                  const share_body& body, const thread_starter& start = {});

}  // namespace nembra_bench
