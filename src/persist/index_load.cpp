#include "persist/index_load.h"

#include <utility>

#include "persist/index_parse.h"
#include "persist/whole_file.h"

namespace nembra {

error load_index_file(const char* path, index_record& index) {
  byte_buffer contents;
  // A file that its header already refuses is not read beyond the header, and of one it passes
  // no more is read than the largest image that header permits.
  std::uint8_t head[header_size];
  if (error e = read_file_start(path, head, header_size, check_index_file_head, contents);
      e != error::none) {
    return e;
  }
  parse_result parsed = parse_index_file(contents.data(), contents.length());
  contents.release();
  if (parsed.failure != error::none) return parsed.failure;
  index = std::move(parsed.value.index);
  return error::none;
}

}  // namespace nembra
