// POSIX (Linux) implementation of the platform layer.
#include "platform/os.h"
#include "platform/temporary_name.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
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

bool round_to_pages(std::size_t bytes, std::size_t& rounded) {
  if (bytes > SIZE_MAX - (page_size - 1)) return false;
  rounded = (bytes + page_size - 1) & ~(page_size - 1);
  return true;
}

// Linux transfers at most this much in one read or write call.
constexpr std::uint64_t max_transfer = std::uint64_t{1} << 30;

int descriptor_of(file_handle file) { return static_cast<int>(file.native); }

}  // namespace

void* allocate(std::size_t bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

void* reallocate(void* block, std::size_t bytes) {
  return std::realloc(block, bytes == 0 ? 1 : bytes);
}

void release(void* block) { std::free(block); }

void* allocate_large(std::size_t bytes) {
  if (bytes < page_threshold) return allocate(bytes);
  std::size_t rounded = 0;
  if (!round_to_pages(bytes, rounded)) return nullptr;
  void* block = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return block == MAP_FAILED ? nullptr : block;
}

void release_large(void* block, std::size_t bytes) {
  if (block == nullptr) return;
  if (bytes < page_threshold) {
    release(block);
    return;
  }
  std::size_t rounded = 0;
  round_to_pages(bytes, rounded);
  munmap(block, rounded);
}

namespace {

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
  thread.body = body;
  thread.argument = argument;
  pthread_t handle;
  const bool started = pthread_attr_setstacksize(&attributes, worker_stack_size) == 0 &&
                       pthread_create(&handle, &attributes, run_worker, &thread) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) return error::thread_start;
  thread.native = static_cast<std::uint64_t>(handle);
  return error::none;
}

void join_worker(worker_thread& thread) {
  pthread_join(static_cast<pthread_t>(thread.native), nullptr);
  thread.native = 0;
}

error open_for_reading(const char* path, file_handle& file) {
  int descriptor;
  do {
    // Without O_NONBLOCK the open of a FIFO would wait for a writer; the file is refused
    // below unless it is a regular file, whose reads the flag does not change.
    descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return error::file_access;
  struct stat status;
  if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(descriptor);
    return error::file_access;
  }
  file.native = descriptor;
  return error::none;
}

error file_length(file_handle file, std::uint64_t& length) {
  struct stat status;
  if (fstat(descriptor_of(file), &status) != 0 || status.st_size < 0) return error::file_access;
  length = static_cast<std::uint64_t>(status.st_size);
  return error::none;
}

error read_some(file_handle file, void* buffer, std::uint64_t capacity, std::uint64_t& got) {
  const std::size_t request = capacity < max_transfer ? capacity : max_transfer;
  ssize_t count;
  do {
    count = read(descriptor_of(file), buffer, request);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return error::file_access;
  got = static_cast<std::uint64_t>(count);
  return error::none;
}

namespace {

// Links followed before a path counts as a loop (the kernel's own limit).
constexpr int max_link_hops = 40;

// Bytes of the directory part of a path: up to and including its last '/', 0 without one.
std::size_t directory_length(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
}

// Whether the last component of a path can name a file: not empty, "." or "..".
bool names_a_file(const char* path) {
  const char* name = path + directory_length(path);
  return name[0] != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// Follows the symbolic links that `path` ends in, as an open would, and writes the file they
// finally name to `target` (path_capacity bytes); that file need not exist. `status` receives
// its lstat and `exists` whether it exists. False for a path or link target that is too long,
// a loop of links, or a component that cannot be looked up.
bool follow_links(const char* path, char* target, struct stat& status, bool& exists) {
  const std::size_t length = std::strlen(path);
  if (length >= path_capacity) return false;
  std::memcpy(target, path, length + 1);
  for (int hop = 0; hop <= max_link_hops; ++hop) {
    if (lstat(target, &status) != 0) {
      exists = false;
      return errno == ENOENT;  // a missing file is created, as by an ordinary open
    }
    exists = true;
    if (!S_ISLNK(status.st_mode)) return true;
    char link[path_capacity];
    const ssize_t link_length = readlink(target, link, sizeof link);
    if (link_length < 0 || static_cast<std::uint64_t>(link_length) >= path_capacity) return false;
    // A relative link is taken against the directory that holds the link.
    const std::size_t base = link[0] == '/' ? 0 : directory_length(target);
    if (base + static_cast<std::size_t>(link_length) >= path_capacity) return false;
    std::memcpy(target + base, link, static_cast<std::size_t>(link_length));
    target[base + static_cast<std::size_t>(link_length)] = '\0';
  }
  return false;
}


// Gives a new file what an ordinary create-and-truncate of `existing` would have kept: its
// permission bits and, where the system allows, its owner and group.
bool copy_permissions(int descriptor, const struct stat& existing) {
  if ((existing.st_uid != geteuid() || existing.st_gid != getegid()) &&
      fchown(descriptor, existing.st_uid, existing.st_gid) != 0) {
    // Not an error: an unprivileged caller cannot give a file away, so the new file stays the
    // caller's own, as after any replacement; it keeps the group where the caller is in it.
    (void)!fchown(descriptor, static_cast<uid_t>(-1), existing.st_gid);
  }
  return fchmod(descriptor, existing.st_mode & 0777) == 0;
}

}  // namespace

error create_beside(const char* path, file_handle& file, replacement_paths& paths) {
  paths.target[0] = '\0';
  paths.temporary[0] = '\0';
  struct stat status;
  bool exists = false;
  if (!follow_links(path, paths.target, status, exists) || !names_a_file(paths.target)) {
    return error::file_access;
  }
  // An ordinary create would fail on these too: a directory or device is no index file, and
  // a file the caller may not write must not be replaced behind its owner's back.
  if (exists && (!S_ISREG(status.st_mode) ||
                 faccessat(AT_FDCWD, paths.target, W_OK, AT_EACCESS) != 0)) {
    return error::file_access;
  }

  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t seed = splitmix64_mix(static_cast<std::uint64_t>(getpid()) ^
                                            (static_cast<std::uint64_t>(now.tv_sec) << 32) ^
                                            static_cast<std::uint64_t>(now.tv_nsec));
  for (std::uint64_t attempt = 0; attempt < 64; ++attempt) {
    if (!temporary_name(paths.target, directory_length(paths.target),
                        splitmix64_mix(seed + attempt), paths.temporary)) break;
    // A new file gets 0666 under the umask, as from an ordinary create. A replacement starts
    // open to its creator alone and gets the old file's bits only afterwards: created 0666, it
    // could be opened by others in between and read as the index is written into it, however
    // private the file it replaces.
    const mode_t creation_mode = exists ? 0600 : 0666;
    int descriptor;
    do {
      descriptor = open(paths.temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, creation_mode);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor >= 0) {
      if (exists && !copy_permissions(descriptor, status)) {
        ::close(descriptor);
        unlink(paths.temporary);
        break;
      }
      file.native = descriptor;
      return error::none;
    }
    if (errno != EEXIST) break;
  }
  paths.temporary[0] = '\0';
  return error::file_access;
}

error write_some(file_handle file, const void* bytes, std::uint64_t length,
                 std::uint64_t& accepted) {
  const std::size_t request = length < max_transfer ? length : max_transfer;
  ssize_t count;
  do {
    count = write(descriptor_of(file), bytes, request);
  } while (count < 0 && errno == EINTR);
  if (count < 0) return error::file_access;
  accepted = static_cast<std::uint64_t>(count);
  return error::none;
}

error flush(file_handle file) {
  return fsync(descriptor_of(file)) == 0 ? error::none : error::file_access;
}

void close(file_handle& file) {
  if (file.native >= 0) ::close(descriptor_of(file));
  file.native = -1;
}

error rename_over(const char* from, const char* to) {
  if (std::rename(from, to) != 0) return error::file_access;
  // The rename lives in the directory: flush it too, so that after a crash the path holds the
  // new file rather than the old one. The file itself is already on stable storage, so a
  // directory that cannot be flushed costs only that assurance.
  char directory[path_capacity];
  const std::size_t length = directory_length(to);
  if (length == 0) {
    std::memcpy(directory, ".", 2);
  } else {
    std::memcpy(directory, to, length);
    directory[length] = '\0';
  }
  const int descriptor = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor >= 0) {
    fsync(descriptor);
    ::close(descriptor);
  }
  return error::none;
}

void remove_file(const char* path) { unlink(path); }

bool system_random(void* out, std::size_t count) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (count != 0) {
    const ssize_t got = getrandom(bytes, count, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += got;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace nembra::platform::os
