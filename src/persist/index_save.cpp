#include "persist/index_save.h"

#include "persist/index_serialize.h"
#include "persist/whole_file.h"

namespace nembra {

error save_index_file(const index_record& index, const char* path) {
  // The whole image exists before the file system is touched, so running out of memory
  // never disturbs the file at the path. Every slot's metadata is the empty string.
  const result<byte_buffer> image = serialize_index(index, nullptr, index.slot_count());
  if (!image.ok()) return image.failure;
  return replace_file(path, image.value.data(), image.value.length());
}

}  // namespace nembra
