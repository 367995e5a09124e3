// The in-memory image of an index file.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "index/index_record.h"
#include "persist/index_file_format.h"

namespace nembra {

// One slot_metadata string: `length` bytes at `bytes` (null when empty).
struct metadata_string {
  const std::uint8_t* bytes;
  std::uint64_t length;
};

// The complete file image of `index`, which is only read: its data exactly as the index holds
// it (the writer checks nothing), with the `metadata_count` strings of `metadata` as the
// slots' metadata, or, when `metadata` is null, the empty string for every slot. The caller
// passes metadata_count equal to the slot count. The image grows
// by needed + needed/2 + 128 bytes whenever it is short and is handed over with its capacity
// cut to its exact length.
// Fails with error::out_of_memory, leaving nothing allocated, when memory runs out or a size
// cannot be represented, a string longer than 65,535 bytes (its u16 length) included.
result<byte_buffer> serialize_index(const index_record& index, const metadata_string* metadata,
                                    std::uint64_t metadata_count);

}  // namespace nembra
