#include "persist/index_save.h"

#include "persist/index_serialize.h"
#include "persist/whole_file.h"

namespace nembra {

error save_index_file(const index_record& index, const char* path) {
  // Every slot's metadata is the empty string.
  fixed_slice<metadata_string> metadata;
  if (error e = metadata.allocate(index.slot_count()); e != error::none) return e;
  for (metadata_string& string : metadata) string = {nullptr, 0};

  // The whole image exists before the file system is touched, so running out of memory
  // never disturbs the file at the path.
  const result<byte_buffer> image = serialize_index(index, metadata.data(), metadata.length());
  if (!image.ok()) return image.failure;
  return replace_file(path, image.value.data(), image.value.length());
}

}  // namespace nembra
