// Work shared out to worker threads and joined, with one rule for a worker that cannot be
// started. Each batch call hands its shares to fan_out: the batch search's queries, the batch
// addition's preparation of a chunk and its back-links.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace nembra::platform {

// What a fan-out does when a worker cannot be started.
enum class start_failure : std::uint8_t {
  // Start no further worker; once the started ones are joined, the call fails with the start's
  // error (the work is not complete).
  fail_call,
  // The calling thread runs that worker's share and every later one itself; the call succeeds.
  caller_runs_share,
};

// Runs `shares` shares of one job. With `caller_first` share 0 runs on the calling thread
// (after the other shares' workers have started) and shares 1 .. shares-1 on workers; without
// it every share runs on a worker and the calling thread only waits. Workers are started in
// share order by start(s), which returns error::none once share s runs on a worker, or why it
// could not; run_here(s) runs share s on the calling thread; join(s) waits without a time-out
// for the worker of share s and frees what it held. Every started worker is joined, in start
// order, before fan_out returns. Returns error::none, or under fail_call the failed start's
// error.
template <class Start, class RunHere, class Join>
error fan_out(std::uint64_t shares, bool caller_first, start_failure policy, Start&& start,
              RunHere&& run_here, Join&& join) {
  const std::uint64_t first_on_worker = caller_first ? 1 : 0;
  std::uint64_t started = first_on_worker;
  error failure = error::none;
  for (; started < shares; ++started) {
    failure = start(started);
    if (failure != error::none) break;
  }
  if (caller_first && shares > 0) run_here(0);
  if (failure != error::none && policy == start_failure::caller_runs_share) {
    for (std::uint64_t s = started; s < shares; ++s) run_here(s);
    failure = error::none;
  }
  for (std::uint64_t s = first_on_worker; s < started; ++s) join(s);
  return failure;
}

}  // namespace nembra::platform
