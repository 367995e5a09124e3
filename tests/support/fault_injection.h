// Failure injection for the tests. The test programs link fault_platform.cpp in place of the
// shipped platform entry points, so any allocation, thread start, file step or random draw can
// be made to fail on demand. The counters are process-wide and safe to touch from worker threads.
#pragma once

#include <cstdint>

#include "platform/cpu.h"

namespace nembra::test {

enum class fault : int {
  allocation,    // allocate, reallocate and allocate_large
  thread_start,  // start_worker
  file_open,     // open_for_reading and create_beside
  file_read,     // file_length and read_some
  file_write,    // write_some
  file_flush,    // flush
  file_rename,   // rename_over
  randomness,    // system_random
  kinds
};

// From now on, the nth call (1-based) of that kind fails, once; 0 disarms it. Resets the
// call counter of that kind.
void fail_nth(fault kind, std::uint64_t nth);

// From now on, read_cpu_registers reports `registers` in place of the processor's, as on a
// processor (or under a system) with those features only.
void inject_cpu_registers(const platform::cpu_registers& registers);

// From now on, the nth call (1-based) of that kind ends the process at once (std::_Exit(0)),
// as a kill would, instead of failing. For a child process of a test.
void end_process_at_nth(fault kind, std::uint64_t nth);

// Disarms every fault, resets every counter and tally, lifts the write size limit, reports
// true file lengths again and gives back the processor's own registers.
void clear_faults();

// Calls of that kind since it was last armed or cleared.
std::uint64_t calls(fault kind);

// True once the armed failure of that kind has happened.
bool fired(fault kind);

// Blocks handed out by the memory entry points and not yet released.
std::int64_t live_blocks();

// Makes every write accept at most `bytes` bytes (0: no limit), to exercise partial writes.
void limit_write_size(std::uint64_t bytes);

// Makes file_length report each file's length plus `bytes` (saturating at 0), as for a file
// that others cut or extend between the length and the reads (0: the true length).
void misstate_file_length(std::int64_t bytes);

// Tallies since the faults were last cleared: the bytes read_some read (the sum of what it
// returned), the bytes asked of the memory entry points (the sum of the sizes given to
// allocate, reallocate and allocate_large) and the largest of those sizes.
std::uint64_t bytes_read();
std::uint64_t bytes_asked_to_allocate();
std::uint64_t largest_block_asked();

// Clears the faults (clear_faults) when it is made and when it goes out of scope.
struct fault_scope {
  fault_scope() { clear_faults(); }
  ~fault_scope() { clear_faults(); }
  fault_scope(const fault_scope&) = delete;
  fault_scope& operator=(const fault_scope&) = delete;
};

// Runs attempt() with the nth call of `kind` failing, for n = 1, 2, ... until an attempt
// completes without reaching the armed call. After each attempt the fault is disarmed and
// check(n, fault_fired) runs. Returns the number of attempts. attempt and check may be lambdas.
template <class Attempt, class Check>
std::uint64_t for_each_failure_point(fault kind, Attempt&& attempt, Check&& check) {
  for (std::uint64_t n = 1;; ++n) {
    fail_nth(kind, n);
    attempt();
    const bool happened = fired(kind);
    fail_nth(kind, 0);
    check(n, happened);
    if (!happened) return n;
  }
}

}  // namespace nembra::test
