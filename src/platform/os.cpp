// Linux implementation of the platform layer.
#include "platform/os.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nembra::platform::os {

namespace {

// Below this size a large block comes from the heap: a page mapping would waste more than it saves.
constexpr std::size_t page_threshold = std::size_t{1} << 20;
constexpr std::size_t page_size = 4096;

// Rounds `bytes` up to whole pages, or returns false when that would pass SIZE_MAX. Example: 5000
// becomes (5000 + 4095) & ~4095 = 8192.
bool round_to_pages(std::size_t bytes, std::size_t& rounded) {
  // The check comes before the addition, which would otherwise wrap: for bytes = SIZE_MAX, bytes +
  // 4095 overflows to a small value.
  if (bytes > SIZE_MAX - (page_size - 1)) return false;
  rounded = (bytes + page_size - 1) & ~(page_size - 1);
  return true;
}

// Linux transfers at most this much in one read or write call.
constexpr std::uint64_t max_transfer = std::uint64_t{1} << 30;

}  // namespace

// A zero-byte request asks for one byte, so null means only failure.
void* allocate(std::size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

void* reallocate(void* block, std::size_t bytes) {
  // Keeps the zero-to-one rule of allocate; realloc with a null block acts as malloc.
  return std::realloc(block, bytes == 0 ? 1 : bytes);
}

void release(void* block) { std::free(block); }

void* allocate_large(std::size_t bytes) {
  // Blocks under 1 MiB come from the heap, so release_large needs the same size to choose the
  // matching release.
  if (bytes < page_threshold) return allocate(bytes);
  std::size_t rounded = 0;
  if (!round_to_pages(bytes, rounded)) return nullptr;
  void* block = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void release_large(void* block, std::size_t bytes) {
  if (block == nullptr) return;
  // The size alone chooses between heap and mapping, as in allocate_large; it must be the
  // allocated size, or the block goes to the wrong release.
  if (bytes < page_threshold) {
    release(block);
    return;
  }
  std::size_t rounded = 0;
  // The result is not checked, since allocate_large already rounded the same size without failing.
  round_to_pages(bytes, rounded);
  munmap(block, rounded);
}

namespace {

// Runs as the pthread start routine. It unpacks the worker_thread record, whose address must stay
// valid until join_worker returns.
void* run_worker(void* raw) {
  auto* thread = static_cast<worker_thread*>(raw);
  thread->body(thread->argument);
  return nullptr;
}

}  // namespace

error start_worker(worker_thread& thread, void (*body)(void*), void* argument) {
  static_assert(sizeof(pthread_t) <= sizeof(thread.native), "pthread_t must fit the handle");
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return error::thread_start;
  // Body and argument are stored before pthread_create, because the new thread may read them at
  // once through run_worker.
  thread.body = body;
  thread.argument = argument;
  pthread_t handle;
  // If setting the stack size or creating the thread fails, no thread starts; the attributes are
  // destroyed in either case.
  const bool started = pthread_attr_setstacksize(&attributes, worker_stack_size) == 0 &&
                       pthread_create(&handle, &attributes, run_worker, &thread) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) return error::thread_start;
  // native is written only once the thread exists; on failure it keeps its old value.
  thread.native = static_cast<std::uint64_t>(handle);
  return error::none;
}

void join_worker(worker_thread& thread) {
  pthread_join(static_cast<pthread_t>(thread.native), nullptr);
  // Zero marks the record as holding no thread.
  thread.native = 0;
}

error open_for_reading(const char* path, file_handle& file) {
  int descriptor;
  // The open is retried when a signal interrupts it (EINTR); any other failure is reported.
  do {
    descriptor = open(path, O_RDONLY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return error::file_access;
  struct stat status;
  // A directory opens read-only without error, so fstat checks the type; anything but a regular
  // file is closed and refused.
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(descriptor);
    return error::file_access;
  }
  file.descriptor = descriptor;
  return error::none;
}

error read_some(file_handle file, void* buffer, std::uint64_t capacity, std::uint64_t& got) {
  // Each request is capped at 1 GiB, so got may be below capacity and callers read again.
  const std::size_t request = capacity < max_transfer ? capacity : max_transfer;
  ssize_t count;
  do {
    count = read(file.descriptor, buffer, request);
  } while (count < 0 && errno == EINTR);
  // On error, got is left untouched.
  if (count < 0) return error::file_access;
  got = static_cast<std::uint64_t>(count);
  return error::none;
}

namespace {

// The last component of a path (after its last '/').
const char* base_name(const char* path) {
  // With no '/', the whole path is the name; "dir/" gives an empty name, which create_beside
  // refuses.
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

// Mixes the bits with two xor-shift-multiply rounds and a final xor-shift, so nearby seeds give
// unrelated tags.
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

}  // namespace

error create_beside(const char* path, file_handle& file, char* temporary_path,
                    std::uint64_t capacity) {
  const char* name = base_name(path);
  if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
    return error::file_access;
  }
  struct stat status;
  // A missing path passes; only an existing file that is not regular is refused.
  if (stat(path, &status) == 0 && !S_ISREG(status.st_mode)) return error::file_access;

  const std::size_t path_length = std::strlen(path);
  constexpr std::size_t suffix_length = 1 + 6 + 16;  // ".nbtmp" and 16 hex digits
  // There must be room for the path, the 23 suffix bytes ('.nbtmp', '-', 16 digits) and the NUL.
  // Example: a 4072-byte path needs 4096, which fits a capacity of 4096.
  if (path_length + suffix_length + 1 > capacity) return error::file_access;

  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The seed comes from the process id and the monotonic clock, so that different processes and
  // calls try different names.
  std::uint64_t seed = mix(static_cast<std::uint64_t>(getpid()) ^
                           (static_cast<std::uint64_t>(now.tv_sec) << 32) ^
                           static_cast<std::uint64_t>(now.tv_nsec));
  // At most 64 names are tried; each tag is mixed from seed + attempt.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const std::uint64_t tag = mix(seed + static_cast<std::uint64_t>(attempt));
    std::memcpy(temporary_path, path, path_length);
    char* out = temporary_path + path_length;
    std::memcpy(out, ".nbtmp", 6);
    out += 6;
    *out++ = '-';
    // The tag's 16 nibbles, highest first, become lowercase hex digits.
    for (int digit = 15; digit >= 0; --digit) {
      *out++ = "0123456789abcdef"[(tag >> (4 * digit)) & 0xf];
    }
    *out = '\0';
    int descriptor;
    do {
      // 0666 before the umask: the permissions an ordinary create gives.
      descriptor = open(temporary_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor >= 0) {
      file.descriptor = descriptor;
      return error::none;
    }
    // Only a name collision (EEXIST) leads to another try; any other failure ends the loop.
    if (errno != EEXIST) break;
  }
  // On failure the path is left empty, naming no file.
  temporary_path[0] = '\0';
  return error::file_access;
}

error write_some(file_handle file, const void* bytes, std::uint64_t length,
                 std::uint64_t& accepted) {
  // Uses the same 1 GiB cap as read_some; accepted may fall short, and the caller writes the rest.
  const std::size_t request = length < max_transfer ? length : max_transfer;
  ssize_t count;
  do {
    count = write(file.descriptor, bytes, request);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return error::file_access;
  accepted = static_cast<std::uint64_t>(count);
  return error::none;
}

error flush(file_handle file) {
  return fsync(file.descriptor) == 0 ? error::none : error::file_access;
}

void close(file_handle& file) {
  // A negative descriptor is skipped; resetting it to -1 makes a second close do nothing.
  if (file.descriptor >= 0) ::close(file.descriptor);
  file.descriptor = -1;
}

error rename_over(const char* from, const char* to) {
  return std::rename(from, to) == 0 ? error::none : error::file_access;
}

// The result of unlink is discarded, since removal here only cleans up.
void remove_file(const char* path) { unlink(path); }

}  // namespace nembra::platform::os
