// The byte layout of the index file, shared by its writer and its reader. Every field is
// little-endian and fields follow one another without padding:
//   header (46 bytes) | standardization (when trained) | rotation | projection (when the build
//   has one) | records | raw vectors (by storage kind) | graph layers | removed slots | metadata
// The layout has no version and no checksum; the header's dim and routing_bits tie a file to
// the builds that can read it.
#pragma once

#include <bit>
#include <cstdint>

#include "base/build.h"
#include "base/list.h"

namespace nembra {

static_assert(std::endian::native == std::endian::little,
              "the file's little-endian fields are copied as the host holds them");

using byte_buffer = growable_list<std::uint8_t>;

inline constexpr std::uint8_t index_file_magic[4] = {'H', 'V', 'K', '3'};

// The header fields, in file order, with their offsets.
struct index_file_header {
  // magic at 0, dim u32 at 4, max_degree u32 at 8, routing_bits u32 at 12
  std::uint64_t slot_count;       // u64 at 16
  std::uint64_t ef_construction;  // u64 at 24
  std::uint64_t entry_point;      // u64 at 32
  std::uint32_t layer_count;      // u32 at 40
  std::uint8_t storage_kind;      // u8 at 44: the raw-vector section's kind, 0 for none
  std::uint8_t trained_flag;      // u8 at 45: any value but 0 announces standardization
};

inline constexpr std::uint64_t header_dim_offset = 4;
inline constexpr std::uint64_t header_max_degree_offset = 8;
inline constexpr std::uint64_t header_routing_bits_offset = 12;
inline constexpr std::uint64_t header_slot_count_offset = 16;
inline constexpr std::uint64_t header_ef_construction_offset = 24;
inline constexpr std::uint64_t header_entry_point_offset = 32;
inline constexpr std::uint64_t header_layer_count_offset = 40;
inline constexpr std::uint64_t header_storage_kind_offset = 44;
inline constexpr std::uint64_t header_trained_flag_offset = 45;
inline constexpr std::uint64_t header_size = 46;

// A file_vector_record: id u64, dim/8 code groups of 3 bytes (bits 0..23 of each code word,
// least significant byte first), sigma, mu, correction f32.
inline constexpr std::uint64_t code_group_bytes = 3;
inline constexpr std::uint64_t code_field_bytes = code_group_bytes * code_word_count;
inline constexpr std::uint64_t file_record_size = 8 + code_field_bytes + 12;

// A file_node_entry: slot u64, code (routing_bits/8 bytes), neighbor_count u32, then
// neighbor_count neighbour slots u64.
inline constexpr std::uint64_t code_bytes = routing_bits / 8;
inline constexpr std::uint64_t node_entry_fixed_size = 8 + code_bytes + 4;

// A slot_metadata string carries a u16 length.
inline constexpr std::uint64_t max_metadata_length = 0xffff;

// Bytes a slot takes in the raw-vector section of each storage kind (none, f32, int8).
inline constexpr std::uint64_t raw_bytes_per_slot[3] = {0, 4 * dim, dim + 4};

// The fewest bytes a slot takes in a file of a storage kind that loads: its record, its stored
// vector, its node on the base layer (which holds every slot) without neighbours, and its
// metadata length.
inline constexpr std::uint64_t smallest_slot_bytes(std::uint8_t storage_kind) {
  return file_record_size + raw_bytes_per_slot[storage_kind] + node_entry_fixed_size + 2;
}

// Bytes of the sections whose size depends on the build alone.
inline constexpr std::uint64_t standardization_bytes = 2 * 4 * dim;
inline constexpr std::uint64_t rotation_bytes = 4 * dim * dim;
inline constexpr std::uint64_t projection_bytes = has_projection ? 4 * routing_bits * dim : 0;

// Writes bits 0..23 of each code word as its 3-byte group (code_field_bytes in all).
inline void pack_code_groups(const std::uint32_t* words, std::uint8_t* groups) {
  for (std::uint64_t w = 0; w < code_word_count; ++w) {
    groups[3 * w] = static_cast<std::uint8_t>(words[w]);
    groups[3 * w + 1] = static_cast<std::uint8_t>(words[w] >> 8);
    groups[3 * w + 2] = static_cast<std::uint8_t>(words[w] >> 16);
  }
}

// Reads each 3-byte group into bits 0..23 of its code word; bits 24..31 are 0.
inline void unpack_code_groups(const std::uint8_t* groups, std::uint32_t* words) {
  for (std::uint64_t w = 0; w < code_word_count; ++w) {
    words[w] = std::uint32_t{groups[3 * w]} | std::uint32_t{groups[3 * w + 1]} << 8 |
               std::uint32_t{groups[3 * w + 2]} << 16;
  }
}

}  // namespace nembra
