#include "persist/whole_file.h"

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

// Bytes asked of the allocator beyond the buffer's length before a read, so that even a large
// file is read in few calls; the list's growth rule then adds half of what it holds.
constexpr std::uint64_t read_step = std::uint64_t{1} << 16;

// Reads until `contents` holds `wanted` bytes or the file ends.
error read_head(platform::file_handle file, byte_buffer& contents, std::uint64_t wanted) {
  if (error e = contents.grow_to_hold(wanted); e != error::none) return e;
  while (contents.length() < wanted) {
    std::uint64_t got = 0;
    const error e = platform::read_some(file, contents.data() + contents.length(),
                                        wanted - contents.length(), got);
    if (e != error::none) return e;
    if (got == 0) return error::none;
    std::uint8_t* filled;
    (void)contents.extend(got, filled);  // within the capacity: cannot fail
  }
  return error::none;
}

// The file's length and first `head_length` bytes into `contents`, judged by `check`.
error read_checked_head(platform::file_handle file, byte_buffer& contents,
                        std::uint64_t head_length, head_check check) {
  std::uint64_t length = 0;
  if (error e = platform::file_length(file, length); e != error::none) return e;
  if (error e = read_head(file, contents, head_length); e != error::none) return e;
  return check(contents.data(), contents.length(), length);
}

// Reads until the end of the file into `contents`, each read filling its free capacity.
error read_to_end(platform::file_handle file, byte_buffer& contents) {
  for (;;) {
    if (contents.capacity() == contents.length()) {
      std::uint64_t wanted;
      if (!checked_add(contents.length(), read_step, wanted)) return error::out_of_memory;
      if (error e = contents.grow_to_hold(wanted); e != error::none) return e;
    }
    const std::uint64_t room = contents.capacity() - contents.length();
    std::uint64_t got = 0;
    const error e = platform::read_some(file, contents.data() + contents.length(), room, got);
    if (e != error::none) return e;
    if (got == 0) return error::none;
    std::uint8_t* filled;
    (void)contents.extend(got, filled);  // within the capacity: cannot fail
  }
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

error read_whole_file(const char* path, byte_buffer& contents, std::uint64_t head_length,
                      head_check check) {
  contents.release();
  platform::file_handle file;
  if (error e = platform::open_for_reading(path, file); e != error::none) return e;
  error e = check == nullptr ? error::none : read_checked_head(file, contents, head_length, check);
  if (e == error::none) e = read_to_end(file, contents);
  platform::close(file);
  if (e == error::none) e = contents.shrink_to_length();
  if (e != error::none) contents.release();
  return e;
}

}  // namespace nembra
