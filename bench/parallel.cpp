#include "parallel.h"

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "bench_failure.h"

namespace nembra_bench {

std::uint64_t share_count(std::uint64_t count, std::uint64_t threads) {
  return std::max<std::uint64_t>(1, std::min(threads, count));
}

void parallel_for(std::uint64_t count, std::uint64_t threads, const char* what,
                  const share_body& body, const thread_starter& start) {
  const std::uint64_t shares = share_count(count, threads);
  // Sized before the first thread starts: nothing below allocates while threads run unjoined,
  // so no allocation failure can leave one behind.
  std::vector<std::exception_ptr> failures(shares);
  std::vector<std::thread> pool;
  pool.reserve(shares);

  std::uint64_t unstarted = shares;  // the share whose thread could not start, if any
  std::error_code start_error;
  std::exception_ptr start_failure;  // anything else that starting threw
  for (std::uint64_t s = 0; s < shares; ++s) {
    const std::uint64_t begin = count * s / shares, end = count * (s + 1) / shares;
    const auto work = [&body, &failures, s, begin, end] {
      try {
        body(s, begin, end);
      } catch (...) {
        failures[s] = std::current_exception();
      }
    };
    try {
      pool.push_back(start ? start(work) : std::thread(work));
    } catch (const std::system_error& error) {
      unstarted = s;
      start_error = error.code();
      break;
    } catch (...) {
      start_failure = std::current_exception();
      break;
    }
  }
  for (std::thread& thread : pool) thread.join();

  if (unstarted < shares) {
    throw bench_failure("cannot start thread " + std::to_string(unstarted + 1) + " of " +
                        std::to_string(shares) + " for " + what + ": " +
                        start_error.message() + " (fewer --threads need less)");
  }
  if (start_failure) std::rethrow_exception(start_failure);
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace nembra_bench
