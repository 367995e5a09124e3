#include "persist/whole_file.h"

#include <cstring>

#include "platform/file.h"

namespace nembra {

namespace {

// Offers every byte not yet written until all are accepted. A write that accepts nothing
// fails, so a device that stops taking bytes cannot hold the loop.
error write_all(platform::file_handle file, const std::uint8_t* bytes, std::uint64_t length) {
  while (length != 0) {
    std::uint64_t accepted = 0;
    if (error e = platform::write_some(file, bytes, length, accepted); e != error::none) return e;
    if (accepted == 0 || accepted > length) return error::file_access;
    bytes += accepted;
    length -= accepted;
  }
  return error::none;
}

// The steps after the new file exists: write, flush, close, rename. Closes the file on every
// path.
error fill_and_rename(platform::file_handle& file, const platform::replacement_paths& paths,
                      const std::uint8_t* bytes, std::uint64_t length) {
  error e = write_all(file, bytes, length);
  if (e == error::none) e = platform::flush(file);
  platform::close(file);
  if (e == error::none) e = platform::rename_over(paths.temporary, paths.target);
  return e;
}

// Fills `destination` with the next `count` bytes of the file, in as many reads as it takes.
// A file that ends first is cut.
error read_exactly(platform::file_handle file, std::uint8_t* destination, std::uint64_t count) {
  while (count != 0) {
    std::uint64_t got = 0;
    if (error e = platform::read_some(file, destination, count, got); e != error::none) return e;
    if (got == 0) return error::file_truncated;
    if (got > count) return error::file_access;
    destination += got;
    count -= got;
  }
  return error::none;
}

// The steps of read_file_start on the open file.
error read_planned(platform::file_handle file, std::uint8_t* head, std::uint64_t head_length,
                   read_plan plan, byte_buffer& contents) {
  std::uint64_t length = 0;
  if (error e = platform::file_length(file, length); e != error::none) return e;
  const std::uint64_t head_read = head_length < length ? head_length : length;
  if (error e = read_exactly(file, head, head_read); e != error::none) return e;
  std::uint64_t wanted = 0;
  if (error e = plan(head, length, wanted); e != error::none) return e;
  const std::uint64_t size = wanted < length ? wanted : length;
  const std::uint64_t from_head = size < head_read ? size : head_read;
  std::uint8_t* bytes = nullptr;
  if (error e = contents.reserve_exact(size); e != error::none) return e;
  (void)contents.extend(size, bytes);  // reserved: cannot fail
  if (from_head != 0) std::memcpy(bytes, head, from_head);
  return read_exactly(file, bytes + from_head, size - from_head);
}

}  // namespace

error replace_file(const char* path, const std::uint8_t* bytes, std::uint64_t length) {
  // Two path buffers of a page each: on the stack, since a save must not fail for want of them.
  platform::replacement_paths paths;
  platform::file_handle file;
  if (error e = platform::create_beside(path, file, paths); e != error::none) return e;
  const error e = fill_and_rename(file, paths, bytes, length);
  if (e != error::none) platform::remove_file(paths.temporary);
  return e;
}

error read_file_start(const char* path, std::uint8_t* head, std::uint64_t head_length,
                      read_plan plan, byte_buffer& contents) {
  contents.release();
  platform::file_handle file;
  if (error e = platform::open_for_reading(path, file); e != error::none) return e;
  const error e = read_planned(file, head, head_length, plan, contents);
  platform::close(file);
  if (e != error::none) contents.release();
  return e;
}

}  // namespace nembra
