// Worker threads. Only the batch calls start threads; each worker gets a 16 MiB stack and the
// caller joins every worker it started, in start order.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace nembra::platform {

inline constexpr std::uint64_t worker_stack_size = 16u << 20;

// A worker: the operating system's handle and what it runs. The new thread reads `body` and
// `argument` from this record, so the record must stay in place until `join_worker`.
struct worker_thread {
  std::uint64_t native = 0;
  void (*body)(void*) = nullptr;
  void* argument = nullptr;
};

// Creates and starts a worker with a `worker_stack_size` stack running body(argument); nothing
// is allocated on the heap. On failure nothing runs and error::thread_start is returned.
error start_worker(worker_thread& thread, void (*body)(void*), void* argument);

// Waits without a time-out until the worker has ended, then frees its handle.
void join_worker(worker_thread& thread);

}  // namespace nembra::platform
