// Windows implementation of the platform layer.
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <cstring>

#include "platform/os.h"
#include "platform/temporary_name.h"

namespace nembra::platform::os {

namespace {

// Below this size a large block comes from the heap: whole pages would waste more than they save.
constexpr std::size_t page_threshold = std::size_t{1} << 20;

// ReadFile and WriteFile take a 32-bit count; larger transfers go in several calls.
constexpr std::uint64_t max_transfer = std::uint64_t{1} << 30;

HANDLE handle_of(file_handle file) { return reinterpret_cast<HANDLE>(file.native); }

// `utf8` as UTF-16 in `wide` (path_capacity units, enough for any path below path_capacity
// bytes); false for a path that is too long or not valid UTF-8.
bool widen(const char* utf8, wchar_t* wide) {
  if (std::strlen(utf8) >= path_capacity) return false;
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide,
                             static_cast<int>(path_capacity)) > 0;
}

// `wide` as UTF-8 in `utf8` (path_capacity bytes); false when it does not fit.
bool narrow(const wchar_t* wide, char* utf8) {
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, utf8,
                             static_cast<int>(path_capacity), nullptr, nullptr) > 0;
}

}  // namespace

// The process heap: the general heap of small blocks, and the one the workers' task blocks
// come from.
void* allocate(std::size_t bytes) {
  return HeapAlloc(GetProcessHeap(), 0, bytes == 0 ? 1 : bytes);
}

void* reallocate(void* block, std::size_t bytes) {
  if (block == nullptr) return allocate(bytes);
  // On failure HeapReAlloc returns null and leaves the block as it was.
  return HeapReAlloc(GetProcessHeap(), 0, block, bytes == 0 ? 1 : bytes);
}

void release(void* block) {
  if (block != nullptr) HeapFree(GetProcessHeap(), 0, block);
}

void* allocate_large(std::size_t bytes) {
  if (bytes < page_threshold) return allocate(bytes);
  return VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void release_large(void* block, std::size_t bytes) {
  if (block == nullptr) return;
  if (bytes < page_threshold) {
    release(block);
    return;
  }
  VirtualFree(block, 0, MEM_RELEASE);
}

namespace {

DWORD WINAPI run_worker(LPVOID raw) {
  auto* thread = static_cast<worker_thread*>(raw);
  thread->body(thread->argument);
  return 0;
}

}  // namespace

error start_worker(worker_thread& thread, void (*body)(void*), void* argument) {
  static_assert(sizeof(HANDLE) <= sizeof(thread.native), "a HANDLE must fit the record");
  thread.body = body;
  thread.argument = argument;
  // Created suspended, so that a thread that cannot be resumed never runs the body; the stack
  // size is the reservation, committed as the thread uses it.
  HANDLE handle = CreateThread(nullptr, worker_stack_size, run_worker, &thread,
                               CREATE_SUSPENDED | STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (handle == nullptr) return error::thread_start;
  if (ResumeThread(handle) == static_cast<DWORD>(-1)) {
    // It has run none of our code, not even its start: ending it skips nothing.
    TerminateThread(handle, 1);
    WaitForSingleObject(handle, INFINITE);
    CloseHandle(handle);
    return error::thread_start;
  }
  thread.native = reinterpret_cast<std::uint64_t>(handle);
  return error::none;
}

void join_worker(worker_thread& thread) {
  HANDLE handle = reinterpret_cast<HANDLE>(thread.native);
  WaitForSingleObject(handle, INFINITE);
  CloseHandle(handle);
  thread.native = 0;
}

namespace {

// Every opener may read, write and delete alongside us: no file is locked.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

error open_for_reading(const char* path, file_handle& file) {
  wchar_t wide[path_capacity];
  if (!widen(path, wide)) return error::file_access;
  // Without FILE_FLAG_BACKUP_SEMANTICS a directory does not open.
  HANDLE handle = CreateFileW(wide, GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return error::file_access;
  // A device or pipe ("NUL", "CON", "\\.\pipe\...") is no index file.
  if (GetFileType(handle) != FILE_TYPE_DISK) {
    CloseHandle(handle);
    return error::file_access;
  }
  file.native = reinterpret_cast<std::int64_t>(handle);
  return error::none;
}

error file_length(file_handle file, std::uint64_t& length) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(handle_of(file), &size) || size.QuadPart < 0) return error::file_access;
  length = static_cast<std::uint64_t>(size.QuadPart);
  return error::none;
}

error read_some(file_handle file, void* buffer, std::uint64_t capacity, std::uint64_t& got) {
  const DWORD request = static_cast<DWORD>(capacity < max_transfer ? capacity : max_transfer);
  DWORD count = 0;
  if (!ReadFile(handle_of(file), buffer, request, &count, nullptr)) return error::file_access;
  got = count;
  return error::none;
}

namespace {

// Bytes of the directory part of a path: up to and including its last '/' or '\', or its drive
// ("C:" of "C:name"); 0 when it has none.
std::size_t directory_length(const char* path) {
  std::size_t length = 0;
  for (std::size_t i = 0; path[i] != '\0'; ++i) {
    if (path[i] == '/' || path[i] == '\\' || (i == 1 && path[i] == ':')) length = i + 1;
  }
  return length;
}

// Whether the last component of a path can name a file: not empty, "." or "..".
bool names_a_file(const char* path) {
  const char* name = path + directory_length(path);
  return name[0] != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}


// Replaces `target` (holding `wide`, its UTF-16 form) by the path of the file that the symbolic
// link or junction it names finally leads to, so that the link stays and its target is
// replaced; `attributes` become that file's. False when the link leads nowhere or the path
// does not fit.
bool follow_link(char* target, wchar_t* wide, DWORD& attributes) {
  HANDLE handle = CreateFileW(wide, FILE_READ_ATTRIBUTES, share_all, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const DWORD length = GetFinalPathNameByHandleW(handle, wide, static_cast<DWORD>(path_capacity),
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  CloseHandle(handle);
  if (length == 0 || length >= path_capacity || !narrow(wide, target)) return false;
  attributes = GetFileAttributesW(wide);
  return attributes != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

error create_beside(const char* path, file_handle& file, replacement_paths& paths) {
  paths.target[0] = '\0';
  paths.temporary[0] = '\0';
  wchar_t wide[path_capacity];
  if (!widen(path, wide)) return error::file_access;
  std::memcpy(paths.target, path, std::strlen(path) + 1);
  DWORD attributes = GetFileAttributesW(wide);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // Only a missing file is created; a missing directory, a name the system refuses or a
    // file it will not show us is not.
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return error::file_access;
  } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
             !follow_link(paths.target, wide, attributes)) {
    paths.target[0] = '\0';
    return error::file_access;
  }
  // A directory or device is no index file, and a read-only file is not replaced behind its
  // owner's back (the replacement would fail on it anyway).
  constexpr DWORD refused =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_READONLY;
  if (!names_a_file(paths.target) ||
      (attributes != INVALID_FILE_ATTRIBUTES && (attributes & refused) != 0)) {
    paths.target[0] = '\0';
    return error::file_access;
  }

  LARGE_INTEGER now{};
  QueryPerformanceCounter(&now);
  const std::uint64_t seed =
      splitmix64_mix((static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^
                     static_cast<std::uint64_t>(now.QuadPart) ^ GetCurrentThreadId());
  for (std::uint64_t attempt = 0; attempt < 64; ++attempt) {
    if (!temporary_name(paths.target, directory_length(paths.target),
                        splitmix64_mix(seed + attempt), paths.temporary) ||
        !widen(paths.temporary, wide)) {
      break;
    }
    HANDLE handle = CreateFileW(wide, GENERIC_WRITE, share_all, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      file.native = reinterpret_cast<std::int64_t>(handle);
      return error::none;
    }
    const DWORD failure = GetLastError();
    if (failure != ERROR_FILE_EXISTS && failure != ERROR_ALREADY_EXISTS) break;
  }
  paths.temporary[0] = '\0';
  return error::file_access;
}

error write_some(file_handle file, const void* bytes, std::uint64_t length,
                 std::uint64_t& accepted) {
  const DWORD request = static_cast<DWORD>(length < max_transfer ? length : max_transfer);
  DWORD count = 0;
  if (!WriteFile(handle_of(file), bytes, request, &count, nullptr)) return error::file_access;
  accepted = count;
  return error::none;
}

error flush(file_handle file) {
  return FlushFileBuffers(handle_of(file)) ? error::none : error::file_access;
}

void close(file_handle& file) {
  if (file.native != -1) CloseHandle(handle_of(file));
  file.native = -1;
}

error rename_over(const char* from, const char* to) {
  wchar_t wide_from[path_capacity];
  wchar_t wide_to[path_capacity];
  if (!widen(from, wide_from) || !widen(to, wide_to)) return error::file_access;
  // One step, and not reported done before the new name is on stable storage. It fails on a
  // read-only target and on one that another process holds open without delete sharing.
  return MoveFileExW(wide_from, wide_to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
             ? error::none
             : error::file_access;
}

void remove_file(const char* path) {
  wchar_t wide[path_capacity];
  if (widen(path, wide)) DeleteFileW(wide);
}

bool system_random(void* out, std::size_t count) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (count != 0) {
    // The system's preferred generator takes a 32-bit count.
    const ULONG request = static_cast<ULONG>(count < max_transfer ? count : max_transfer);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, request,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    bytes += request;
    count -= request;
  }
  return true;
}

}  // namespace nembra::platform::os
