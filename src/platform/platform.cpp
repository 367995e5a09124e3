// The platform entry points of the shipped library: straight calls to the operating system.
// The tests link tests/support/fault_platform.cpp in place of this file. Compiled for baseline
// x86-64 whatever the build's level (see CMakeLists.txt), since read_cpu_registers runs before
// the processor is known to run the level.
#include "platform/cpu.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/os.h"
#include "platform/random.h"
#include "platform/thread.h"

namespace nembra::platform {

void* allocate(std::size_t bytes) { return os::allocate(bytes); }
void* reallocate(void* block, std::size_t bytes) { return os::reallocate(block, bytes); }
void release(void* block) { os::release(block); }
void* allocate_large(std::size_t bytes) { return os::allocate_large(bytes); }
void release_large(void* block, std::size_t bytes) { os::release_large(block, bytes); }

error start_worker(worker_thread& thread, void (*body)(void*), void* argument) {
  return os::start_worker(thread, body, argument);
}
void join_worker(worker_thread& thread) { os::join_worker(thread); }

error open_for_reading(const char* path, file_handle& file) {
  return os::open_for_reading(path, file);
}
error file_length(file_handle file, std::uint64_t& length) {
  return os::file_length(file, length);
}
error read_some(file_handle file, void* buffer, std::uint64_t capacity, std::uint64_t& got) {
  return os::read_some(file, buffer, capacity, got);
}
error create_beside(const char* path, file_handle& file, replacement_paths& paths) {
  return os::create_beside(path, file, paths);
}
error write_some(file_handle file, const void* bytes, std::uint64_t length,
                 std::uint64_t& accepted) {
  return os::write_some(file, bytes, length, accepted);
}
error flush(file_handle file) { return os::flush(file); }
void close(file_handle& file) { os::close(file); }
error rename_over(const char* from, const char* to) { return os::rename_over(from, to); }
void remove_file(const char* path) { os::remove_file(path); }

bool system_random(void* out, std::size_t count) { return os::system_random(out, count); }

cpu_registers read_cpu_registers() { return processor_registers(); }

}  // namespace nembra::platform
