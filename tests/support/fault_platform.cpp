// The platform entry points of the test programs: the operating system's calls, with
// failures injected where a test asks for them, and the processor's feature registers, or
// registers a test injects (fault_injection.h).
#include <array>
#include <atomic>
#include <cstdlib>

#include "fault_injection.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/os.h"
#include "platform/random.h"
#include "platform/thread.h"

namespace nembra::test {

namespace {

// One per fault kind: armed is the 1-based call to fail (0 means disarmed), calls counts every
// call of the kind, fired records that the armed call was reached, and ends_process turns that
// call into a process exit.
struct fault_counter {
  std::atomic<std::uint64_t> armed{0};
  std::atomic<std::uint64_t> calls{0};
  std::atomic<bool> fired{false};
  std::atomic<bool> ends_process{false};
};

// Indexed by the fault enum's value; fault::kinds gives the size.
std::array<fault_counter, static_cast<int>(fault::kinds)> counters;
// Net count of blocks handed out minus blocks released; clear_faults leaves it as is, so
// live_blocks keeps counting across clears.
std::atomic<std::int64_t> blocks{0};
std::atomic<std::uint64_t> write_limit{0};
std::atomic<std::int64_t> length_misstatement{0};
std::atomic<std::uint64_t> read_bytes{0};
std::atomic<std::uint64_t> allocation_asked{0};
std::atomic<std::uint64_t> largest_allocation{0};
std::atomic<bool> registers_injected{false};
// Read only while registers_injected is true.
platform::cpu_registers injected_registers{};

fault_counter& counter(fault kind) { return counters[static_cast<int>(kind)]; }

// Counts a call of that kind; true when this call is the one to fail.
bool should_fail(fault kind) {
  fault_counter& c = counter(kind);
  // Calls are counted even when disarmed; n is the 1-based number of this call.
  const std::uint64_t n = c.calls.fetch_add(1) + 1;
  const std::uint64_t armed = c.armed.load();
  if (armed != 0 && n == armed) {
    // Exits before fired is set, as a kill would leave the process.
    if (c.ends_process) std::_Exit(0);
    c.fired = true;
    return true;
  }
  return false;
}

// Tallies a size asked of the memory entry points.
void tally_allocation(std::size_t bytes) {
  allocation_asked += bytes;
  std::uint64_t largest = largest_allocation.load();
  // On failure compare_exchange_weak reloads `largest`, so the loop ends once this size is stored
  // or another thread has stored one at least as big.
  while (bytes > largest && !largest_allocation.compare_exchange_weak(largest, bytes)) {
  }
}

}  // namespace

// Resets the call count, so the nth call is counted from this arming, not from process start.
void fail_nth(fault kind, std::uint64_t nth) {
  fault_counter& c = counter(kind);
  c.armed = nth;
  c.calls = 0;
  c.fired = false;
  c.ends_process = false;
}

// fail_nth clears ends_process, so the flag is set only after it.
void end_process_at_nth(fault kind, std::uint64_t nth) {
  fail_nth(kind, nth);
  counter(kind).ends_process = true;
}

void inject_cpu_registers(const platform::cpu_registers& registers) {
  injected_registers = registers;
  registers_injected = true;
}

void clear_faults() {
  // Disarming through fail_nth also zeroes each kind's call count and fired flag.
  for (int k = 0; k < static_cast<int>(fault::kinds); ++k) fail_nth(static_cast<fault>(k), 0);
  write_limit = 0;
  length_misstatement = 0;
  read_bytes = 0;
  allocation_asked = 0;
  largest_allocation = 0;
  registers_injected = false;
}

std::uint64_t calls(fault kind) { return counter(kind).calls.load(); }
bool fired(fault kind) { return counter(kind).fired.load(); }
std::int64_t live_blocks() { return blocks.load(); }
void limit_write_size(std::uint64_t bytes) { write_limit = bytes; }
void misstate_file_length(std::int64_t bytes) { length_misstatement = bytes; }
std::uint64_t bytes_read() { return read_bytes.load(); }
std::uint64_t bytes_asked_to_allocate() { return allocation_asked.load(); }
std::uint64_t largest_block_asked() { return largest_allocation.load(); }

}  // namespace nembra::test

namespace nembra::platform {

using test::fault;
using test::should_fail;
using test::tally_allocation;

void* allocate(std::size_t bytes) {
  // A failed call returns before the tally, so only attempted real allocations count toward
  // bytes_asked_to_allocate.
  if (should_fail(fault::allocation)) return nullptr;
  tally_allocation(bytes);
  void* block = os::allocate(bytes);
  // Only a non-null block adds to the live count.
  if (block != nullptr) ++test::blocks;
  return block;
}

void* reallocate(void* block, std::size_t bytes) {
  if (should_fail(fault::allocation)) return nullptr;
  tally_allocation(bytes);
  void* grown = os::reallocate(block, bytes);
  // A reallocation of an existing block keeps the count; only one started from null adds a block.
  if (grown != nullptr && block == nullptr) ++test::blocks;
  return grown;
}

void release(void* block) {
  // Null releases leave the count unchanged.
  if (block != nullptr) --test::blocks;
  os::release(block);
}

void* allocate_large(std::size_t bytes) {
  if (should_fail(fault::allocation)) return nullptr;
  tally_allocation(bytes);
  void* block = os::allocate_large(bytes);
  if (block != nullptr) ++test::blocks;
  return block;
}

void release_large(void* block, std::size_t bytes) {
  if (block != nullptr) --test::blocks;
  os::release_large(block, bytes);
}

error start_worker(worker_thread& thread, void (*body)(void*), void* argument) {
  if (should_fail(fault::thread_start)) return error::thread_start;
  return os::start_worker(thread, body, argument);
}

void join_worker(worker_thread& thread) { os::join_worker(thread); }

error open_for_reading(const char* path, file_handle& file) {
  if (should_fail(fault::file_open)) return error::file_access;
  return os::open_for_reading(path, file);
}

error file_length(file_handle file, std::uint64_t& length) {
  // Shares the file_read counter with read_some, so the nth call counts both kinds of step.
  if (should_fail(fault::file_read)) return error::file_access;
  if (error e = os::file_length(file, length); e != error::none) return e;
  const std::int64_t by = test::length_misstatement.load();
  const std::uint64_t magnitude =
      by < 0 ? 0 - static_cast<std::uint64_t>(by) : static_cast<std::uint64_t>(by);
  // Example: a true length of 100 with a misstatement of -150 reports 0, with +20 reports 120.
  length = by >= 0 ? length + magnitude : (length > magnitude ? length - magnitude : 0);
  return error::none;
}

error read_some(file_handle file, void* buffer, std::uint64_t capacity, std::uint64_t& got) {
  if (should_fail(fault::file_read)) return error::file_access;
  if (error e = os::read_some(file, buffer, capacity, got); e != error::none) return e;
  test::read_bytes += got;
  return error::none;
}

error create_beside(const char* path, file_handle& file, replacement_paths& paths) {
  if (should_fail(fault::file_open)) return error::file_access;
  return os::create_beside(path, file, paths);
}

error write_some(file_handle file, const void* bytes, std::uint64_t length,
                 std::uint64_t& accepted) {
  if (should_fail(fault::file_write)) return error::file_access;
  const std::uint64_t limit = test::write_limit.load();
  // Shortening the request caps what the operating system can accept, so callers see partial
  // writes of at most `limit` bytes.
  if (limit != 0 && length > limit) length = limit;
  return os::write_some(file, bytes, length, accepted);
}

error flush(file_handle file) {
  if (should_fail(fault::file_flush)) return error::file_access;
  return os::flush(file);
}

void close(file_handle& file) { os::close(file); }

error rename_over(const char* from, const char* to) {
  if (should_fail(fault::file_rename)) return error::file_access;
  return os::rename_over(from, to);
}

void remove_file(const char* path) { os::remove_file(path); }

bool system_random(void* out, std::size_t count) {
  if (should_fail(fault::randomness)) return false;
  return os::system_random(out, count);
}

cpu_registers read_cpu_registers() {
  // Injected registers take the place of the processor's until clear_faults.
  return test::registers_injected ? test::injected_registers : processor_registers();
}

}  // namespace nembra::platform
