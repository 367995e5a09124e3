// The operating system's own calls behind the platform layer. Only the platform entry points
// (platform.cpp, or the tests' fault-injecting replacement) call these directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "platform/file.h"
#include "platform/random.h"
#include "platform/thread.h"

namespace nembra::platform::os {

void* allocate(std::size_t bytes);
void* reallocate(void* block, std::size_t bytes);
void release(void* block);
void* allocate_large(std::size_t bytes);
void release_large(void* block, std::size_t bytes);

error start_worker(worker_thread& thread, void (*body)(void*), void* argument);
void join_worker(worker_thread& thread);

error open_for_reading(const char* path, file_handle& file);
error file_length(file_handle file, std::uint64_t& length);
error read_some(file_handle file, void* buffer, std::uint64_t capacity, std::uint64_t& got);
error create_beside(const char* path, file_handle& file, replacement_paths& paths);
error write_some(file_handle file, const void* bytes, std::uint64_t length,
                 std::uint64_t& accepted);
error flush(file_handle file);
void close(file_handle& file);
error rename_over(const char* from, const char* to);
void remove_file(const char* path);

bool system_random(void* out, std::size_t count);

}  // namespace nembra::platform::os
