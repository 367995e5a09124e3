// Reading an index file image into a new index, with every check that keeps a crafted file
// from making the loader, or any later search or insertion, read outside a list.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "index/index_record.h"
#include "persist/index_file_format.h"

namespace nembra {

// One slot's metadata string: `length` bytes at offset `start` of the parse's metadata_bytes.
struct metadata_view {
  std::uint64_t start;
  std::uint64_t length;
};

// What a file holds: the index and its slots' metadata strings.
struct parsed_index_file {
  index_record index;
  growable_list<metadata_view> metadata;  // slot_count views, in slot order
  byte_buffer metadata_bytes;             // the strings back to back, in slot order
};

// Why a file refused with error::file_truncated was refused.
enum class file_fault : std::uint8_t {
  none,          // not refused so
  cut,           // it ends before a part it announces
  out_of_range,  // a value in it is out of range: a kind, count, slot or the graph's shape
};

// The result of a parse: the file's contents when `failure` is none. A cut file and a value
// out of range are the one error::file_truncated to every caller (a load gives null either
// way); `fault` tells them apart.
struct parse_result : result<parsed_index_file> {
  file_fault fault = file_fault::none;
};

// Decodes the `length` bytes at `bytes` (a whole file, or its first bytes up to the bound of
// check_index_file_head) into a new index. Reads nothing outside them and keeps no pointer into
// them. The header is tested first, in file order, and nothing is allocated before it passes:
// error::file_truncated for a file too short for a field, error::bad_magic,
// error::dim_mismatch, error::degree_mismatch and error::routing_bits_mismatch for a file of
// another kind or build. Every later shortage of bytes and every value out of range is
// error::file_truncated, including a graph that breaks the storage invariants that searches
// and insertions rely on (layers exactly when there are slots, the base layer holding slot k at
// position k, each upper layer non-empty with distinct slots that are all on the layer below,
// entry_point on the top layer, neighbours on their layer), a slot_count above what the file's
// length can hold (smallest_slot_bytes a slot), a slot_count of 2^32 or more and more than 32
// layers. Every section is tested, in file order, before anything of the index is allocated,
// so that a refused file costs no memory but two bitsets over its slots (for the shape of its
// upper layers), and a file with a fault is refused for it (the first, in file order) even when
// memory would run out building what comes before it. Memory running out is
// error::out_of_memory. Bytes after the last metadata string are ignored.
// On success the index carries the file's matrices, records, raw vectors (lists reserved at
// exactly their length), graph, removed slots and ef_construction (at least 32); its id map
// (reserved for slot_count entries) maps the id of every slot not removed to its slot, a later
// slot winning over an earlier one with the same id; live_count counts those slots; node_count
// is slot_count and level_rng starts at level_rng_initial_state. On failure only `failure` is
// set (and, for error::file_truncated, `fault`: a cut file or a value out of range) and
// nothing of the parse stays allocated.
parse_result parse_index_file(const std::uint8_t* bytes, std::uint64_t length);

// The tests of parse_index_file that a file's header and length decide (magic, dim, max_degree,
// routing_bits, storage_kind, slot_count against the length and the other bounds on it,
// entry_point, layer_count), with its errors, so that a loader can refuse a file, however long,
// before reading past its header. `head` holds the file's first min(header_size, file_length)
// bytes. When the header passes, `image_bound` is the length of the largest image it permits:
// the sections it fixes exactly, each of its layers holding every slot with max_degree
// neighbours, every slot in the removed list and every metadata string 65535 bytes long. A file
// that loads loads from its first min(file_length, image_bound) bytes as it does whole, and one
// refused is refused from them too, so a loader need read no further.
error check_index_file_head(const std::uint8_t* head, std::uint64_t file_length,
                            std::uint64_t& image_bound);

}  // namespace nembra
