// The byte layout that serialize_index writes: sizes by build, section offsets, every field of
// the header, records, raw vectors, graph, removed slots and metadata, and the image buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fault_injection.h"
#include "index/vector_store.h"
#include "index_file_fixtures.h"
#include "index_fixtures.h"
#include "persist/index_file_format.h"
#include "persist/index_serialize.h"

namespace nembra {
namespace {

using test::bytes;
using test::get;

// The sizes of every build, in bytes.
struct build_sizes {
  // dim and routing_bits pick the build; the other fields are section sizes in bytes, and
  // empty_file is the whole image of an index with no slots.
  std::uint64_t dim, routing_bits;
  std::uint64_t standardization, rotation, projection, record, raw_f32, raw_int8, node_entry;
  std::uint64_t empty_file;
};

// The rows follow fixed rules. For dim 256: standardisation 8 * dim = 2048; rotation 4 * dim * dim
// = 262144; projection 4 * routing_bits * dim = 1048576 (0 where routing_bits equals dim); record
// 8 + 3 * dim / 8 + 12 = 116; raw f32 4 * dim; raw int8 dim + 4 = 260; node entry 8 + routing_bits
// / 8 + 4 = 140; empty file 46 + 262144 + 1048576 + 8 = 1310774.
constexpr build_sizes size_table[] = {
    {256, 1024, 2048, 262144, 1048576, 116, 1024, 260, 140, 1310774},
    {384, 384, 3072, 589824, 0, 164, 1536, 388, 60, 589878},
    {512, 512, 4096, 1048576, 0, 212, 2048, 516, 76, 1048630},
    {768, 768, 6144, 2359296, 0, 308, 3072, 772, 108, 2359350},
    {1024, 1024, 8192, 4194304, 0, 404, 4096, 1028, 140, 4194358},
    {1536, 1536, 12288, 9437184, 0, 596, 6144, 1540, 204, 9437238},
    {3072, 3072, 24576, 37748736, 0, 1172, 12288, 3076, 396, 37748790},
};

// An unknown dim records a failure but still returns row 0, so callers keep a valid reference and
// the test goes on.
const build_sizes& this_build() {
  for (const build_sizes& row : size_table) {
    if (row.dim == dim) return row;
  }
  ADD_FAILURE() << "no row for dim " << dim;
  return size_table[0];
}

// The range check comes first, so an offset or length past the end gives false rather than a read
// outside the image; an empty range matches without memcmp.
bool same_bytes(const bytes& image, std::uint64_t offset, const void* expected,
                std::uint64_t length) {
  return offset + length <= image.size() &&
         (length == 0 || std::memcmp(image.data() + offset, expected, length) == 0);
}

TEST(IndexFileLayout, EmptyIndexFileOfThisBuild) {
  const build_sizes& sizes = this_build();
  // The row is found by dim alone, so this build's routing_bits must agree with it before any size
  // is trusted.
  ASSERT_EQ(sizes.routing_bits, routing_bits);
  EXPECT_EQ(standardization_bytes, sizes.standardization);
  EXPECT_EQ(rotation_bytes, sizes.rotation);
  EXPECT_EQ(projection_bytes, sizes.projection);
  EXPECT_EQ(file_record_size, sizes.record);
  EXPECT_EQ(node_entry_fixed_size, sizes.node_entry);

  index_record index;
  // The third argument is what the header carries at offset 24, checked below as 77.
  test::make_quick_index(index, 5, 77);
  const bytes image = test::image_of(index);
  ASSERT_EQ(image.size(), sizes.empty_file);

  // Header: magic, dim, 32, routing_bits, no slots, the index's ef_construction, entry point
  // 0, no layers, an empty int8 store (complete: it holds all of its 0 slots), untrained.
  EXPECT_TRUE(same_bytes(image, 0, "HVK3", 4));
  EXPECT_EQ(get<std::uint32_t>(image, 4), dim);
  EXPECT_EQ(get<std::uint32_t>(image, 8), 32u);
  EXPECT_EQ(get<std::uint32_t>(image, 12), routing_bits);
  EXPECT_EQ(get<std::uint64_t>(image, 16), 0u);
  EXPECT_EQ(get<std::uint64_t>(image, 24), 77u);
  EXPECT_EQ(get<std::uint64_t>(image, 32), 0u);
  EXPECT_EQ(get<std::uint32_t>(image, 40), 0u);
  EXPECT_EQ(image[44], storage_int8);
  EXPECT_EQ(image[45], 0);
  // Then the matrices and a removed-slot count of 0.
  EXPECT_TRUE(same_bytes(image, 46, index.rotation.data(), sizes.rotation));
  EXPECT_TRUE(same_bytes(image, 46 + sizes.rotation, index.projection.data(), sizes.projection));
  // With no slots and no layers, every later section is empty and the removed-slot count is the
  // last 8 bytes; that is why the empty file is 46 + rotation + projection + 8.
  EXPECT_EQ(get<std::uint64_t>(image, image.size() - 8), 0u);
}

TEST(IndexFileLayout, SectionOffsetsWithAndWithoutStandardization) {
  index_record plain, trained;
  test::make_quick_index(plain, 1);
  test::make_quick_index(trained, 1);
  test::set_standardization(trained, 2);
  const test::file_map p = test::map_of(test::image_of(plain));
  const bytes trained_image = test::image_of(trained);
  const test::file_map t = test::map_of(trained_image);
  if constexpr (dim == 256) {
    // The reference build's offsets, as published.
    EXPECT_EQ(p.rotation, 46u);
    EXPECT_EQ(p.projection, 262190u);
    // 46 + 262144 + 1048576 = 1310766: the header, rotation and projection come before the
    // records.
    EXPECT_EQ(p.records, 1310766u);
    EXPECT_EQ(t.rotation, 2094u);
    EXPECT_EQ(t.projection, 264238u);
    EXPECT_EQ(t.records, 1312814u);
  }
  // The mean and the deviation, 4 * dim bytes each, come between the header and the rotation; for
  // dim 256 that is 2094 - 46 = 2048.
  EXPECT_EQ(t.rotation, p.rotation + 8 * dim);
  EXPECT_EQ(trained_image[45], 1);
  EXPECT_TRUE(same_bytes(trained_image, 46, trained.dim_mean.data(), 4 * dim));
  EXPECT_TRUE(same_bytes(trained_image, 46 + 4 * dim, trained.dim_std.data(), 4 * dim));
  EXPECT_TRUE(same_bytes(trained_image, t.rotation, trained.rotation.data(), rotation_bytes));
  // Only the standardisation section is added to an otherwise empty file.
  EXPECT_EQ(trained_image.size(), this_build().empty_file + 8 * dim);
}

TEST(IndexFileLayout, RecordsAreIdThreeByteCodeGroupsAndFactors) {
  index_record index;
  test::make_quick_index(index, 3);
  test::fill(index, 3, 4);
  const bytes before = test::image_of(index);
  // Bits 24..31 of a code word never reach the file.
  for (vector_record& record : index.records) {
    // Setting the top byte of every code word leaves the image unchanged, so each word is written
    // as its low 24 bits alone.
    for (std::uint32_t& word : record.code_words) word |= 0xa5000000u;
  }
  const bytes image = test::image_of(index);
  ASSERT_EQ(image, before);

  const test::file_map map = test::map_of(image);
  EXPECT_EQ(get<std::uint64_t>(image, 16), 3u);
  for (std::uint64_t s = 0; s < 3; ++s) {
    SCOPED_TRACE(s);
    const vector_record& record = index.records[s];
    const std::uint64_t at = map.records + s * this_build().record;
    // Filled slots carry the ids 1000 + s.
    EXPECT_EQ(get<std::uint64_t>(image, at), 1000 + s);
    for (std::uint64_t w = 0; w < code_word_count; ++w) {
      const std::uint32_t word = record.code_words[w];
      // Low byte first: the three bytes of a word are its bits 0..7, 8..15 and 16..23.
      const std::uint8_t group[3] = {static_cast<std::uint8_t>(word),
                                     static_cast<std::uint8_t>(word >> 8),
                                     static_cast<std::uint8_t>(word >> 16)};
      ASSERT_TRUE(same_bytes(image, at + 8 + 3 * w, group, 3)) << "group " << w;
    }
    // The code groups take 3 * dim / 8 bytes after the 8-byte id. For dim 256 that is 96 bytes,
    // which puts the factors at 104 and ends the 116-byte record after sigma, mu and correction at
    // 4 bytes each.
    const std::uint64_t factors = at + 8 + 3 * dim / 8;
    EXPECT_TRUE(same_bytes(image, factors, &record.sigma, 4));
    EXPECT_TRUE(same_bytes(image, factors + 4, &record.mu, 4));
    EXPECT_TRUE(same_bytes(image, factors + 8, &record.correction, 4));
  }
}

TEST(IndexFileLayout, RawVectorsByStorageKindAndOnlyWhenComplete) {
  const std::uint64_t slots = 4;
  index_record int8, f32, none, incomplete;
  for (index_record* index : {&int8, &f32, &none, &incomplete}) test::make_quick_index(*index, 6);
  f32.storage_kind = storage_f32;
  none.storage_kind = storage_none;
  for (index_record* index : {&int8, &f32, &none, &incomplete}) test::fill(*index, slots, 7);
  // A store that lacks a slot's values is not written, and the header says so.
  incomplete.int8_vectors.truncate((slots - 1) * dim);
  ASSERT_FALSE(store_is_complete(incomplete));

  const bytes int8_image = test::image_of(int8);
  const test::file_map m = test::map_of(int8_image);
  EXPECT_EQ(int8_image[44], storage_int8);
  // An int8 slot costs dim value bytes plus a 4-byte scale; all slots' values come first, then all
  // the scales.
  EXPECT_EQ(m.graph - m.raw_vectors, slots * this_build().raw_int8);
  EXPECT_TRUE(same_bytes(int8_image, m.raw_vectors, int8.int8_vectors.data(), slots * dim));
  EXPECT_TRUE(same_bytes(int8_image, m.raw_vectors + slots * dim, int8.int8_scales.data(),
                         4 * slots));

  const bytes f32_image = test::image_of(f32);
  const test::file_map f = test::map_of(f32_image);
  EXPECT_EQ(f32_image[44], storage_f32);
  EXPECT_EQ(f.graph - f.raw_vectors, slots * this_build().raw_f32);
  EXPECT_TRUE(same_bytes(f32_image, f.raw_vectors, f32.f32_vectors.data(), 4 * slots * dim));

  // A none store and an incomplete int8 store are both written as storage_none, with an empty
  // raw-vector section.
  for (const index_record* index : {&none, &incomplete}) {
    const bytes image = test::image_of(*index);
    const test::file_map map = test::map_of(image);
    EXPECT_EQ(image[44], storage_none);
    EXPECT_EQ(map.graph, map.raw_vectors);
    // Everything else is written as usual.
    EXPECT_EQ(image.size(), int8_image.size() - slots * this_build().raw_int8);
  }
}

TEST(IndexFileLayout, NodeEntriesHoldTheirCodeAndTheNeighboursInUse) {
  index_record index;
  test::make_quick_index(index, 8);
  // The highest level among the twelve slots is 3, in slot 7, so the graph has four layers. Layer
  // 1 gets slots 1, 3 and 7, whose levels are 2, 1 and 3.
  test::fill(index, 12, 9, {0, 2, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0});
  ASSERT_EQ(index.graph.layer_count(), 4u);
  const bytes before = test::image_of(index);
  // The neighbour entries beyond the count are not read by the writer.
  for (graph_layer& layer : index.graph.layers) {
    for (graph_node& node : layer.nodes) {
      // Every unused neighbour entry is set to ~0u; an unchanged image shows that only the first
      // neighbor_count entries are written.
      for (std::uint32_t i = node.neighbor_count; i < max_degree; ++i) node.neighbors[i] = ~0u;
    }
  }
  const bytes image = test::image_of(index);
  ASSERT_EQ(image, before);

  EXPECT_EQ(get<std::uint32_t>(image, 40), 4u);
  // The header carries the entry point at offset 32 and the layer count at offset 40.
  EXPECT_EQ(get<std::uint64_t>(image, 32), index.graph.entry_point);
  const test::file_map map = test::map_of(image);
  ASSERT_EQ(map.layers.size(), 4u);
  for (std::uint64_t l = 0; l < 4; ++l) {
    const graph_layer& layer = index.graph.layers[l];
    ASSERT_EQ(get<std::uint64_t>(image, map.layers[l].count), layer.nodes.length());
    for (std::uint64_t p = 0; p < layer.nodes.length(); ++p) {
      SCOPED_TRACE(testing::Message() << "layer " << l << ", position " << p);
      const graph_node& node = layer.nodes[p];
      const test::node_entry_offsets& at = map.layers[l].nodes[p];
      // A node entry is its slot as 8 bytes, its routing code as routing_bits / 8 bytes, a 4-byte
      // neighbour count, then 8 bytes per neighbour in use. The fixed part is
      // node_entry_fixed_size.
      EXPECT_EQ(get<std::uint64_t>(image, at.slot), node.slot);
      EXPECT_TRUE(same_bytes(image, at.slot + 8, layer.codes[p].words, routing_bits / 8));
      EXPECT_EQ(get<std::uint32_t>(image, at.neighbor_count), node.neighbor_count);
      for (std::uint32_t i = 0; i < node.neighbor_count; ++i) {
        EXPECT_EQ(get<std::uint64_t>(image, at.neighbors + 8 * i), node.neighbors[i]);
      }
    }
  }
  // Layer 1 holds the slots of level 1 and above in the order they were added.
  const graph_layer& layer1 = index.graph.layers[1];
  ASSERT_EQ(layer1.nodes.length(), 3u);
  EXPECT_EQ(get<std::uint64_t>(image, map.layers[1].nodes[0].slot), 1u);
  EXPECT_EQ(get<std::uint64_t>(image, map.layers[1].nodes[1].slot), 3u);
  EXPECT_EQ(get<std::uint64_t>(image, map.layers[1].nodes[2].slot), 7u);
}

TEST(IndexFileLayout, RemovedSlotsAscendingEachOnce) {
  index_record index;
  test::make_quick_index(index, 10);
  test::fill(index, 70, 11);
  const bytes untouched = test::image_of(index);
  EXPECT_EQ(get<std::uint64_t>(untouched, test::map_of(untouched).removed_slots), 0u);
  // The slots are removed in scrambled order and across the 64 boundary, yet the file must list
  // them ascending.
  for (std::uint64_t slot : {65, 5, 1, 64, 3, 0}) test::remove_id(index, 1000 + slot);
  const bytes image = test::image_of(index);
  const test::file_map map = test::map_of(image);
  const std::vector<std::uint64_t> expected = {0, 1, 3, 5, 64, 65};
  ASSERT_EQ(get<std::uint64_t>(image, map.removed_slots), expected.size());
  for (std::uint64_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(get<std::uint64_t>(image, map.removed_slots + 8 + 8 * i), expected[i]);
  }
  // Removed slots keep their records, stored vectors and nodes.
  EXPECT_EQ(get<std::uint64_t>(image, 16), 70u);
  EXPECT_EQ(get<std::uint64_t>(image, map.layers[0].count), 70u);
  // Every metadata string is empty: two zero bytes per slot, and nothing after them.
  EXPECT_EQ(map.end, image.size());
  EXPECT_EQ(image.size() - map.metadata, 2 * 70u);
}

TEST(IndexFileLayout, MetadataStringsAreLengthThenBytes) {
  index_record index;
  test::make_quick_index(index, 12);
  test::fill(index, 3, 13);
  const std::vector<std::uint8_t> longest(65535, 'x');
  const std::uint8_t word[] = {'a', 'b', 'c'};
  // Three strings: three bytes, an empty one given as null with length 0, and the longest that a
  // u16 length can state.
  metadata_string metadata[3] = {{word, 3}, {nullptr, 0}, {longest.data(), longest.size()}};
  const result<byte_buffer> image = serialize_index(index, metadata, 3);
  ASSERT_TRUE(image.ok());
  const bytes written(image.value.begin(), image.value.end());
  const std::uint64_t at = test::map_of(written).metadata;
  // 2 + 3 bytes for the first, 2 for the empty one and 2 + 65535 for the longest, with nothing
  // after them.
  EXPECT_EQ(written.size(), at + 2 + 3 + 2 + 2 + 65535);
  EXPECT_EQ(get<std::uint16_t>(written, at), 3u);
  EXPECT_TRUE(same_bytes(written, at + 2, word, 3));
  EXPECT_EQ(get<std::uint16_t>(written, at + 5), 0u);
  EXPECT_EQ(get<std::uint16_t>(written, at + 7), 65535u);

  // A string the u16 length cannot hold is refused, and nothing stays allocated.
  const std::vector<std::uint8_t> too_long(65536, 'y');
  metadata[2] = {too_long.data(), too_long.size()};
  const std::int64_t blocks = test::live_blocks();
  // The refusal is reported as out_of_memory.
  EXPECT_EQ(serialize_index(index, metadata, 3).failure, error::out_of_memory);
  EXPECT_EQ(test::live_blocks(), blocks);
}

TEST(IndexFileImage, GrowsByTheRuleAndIsHandedOverAtItsExactLength) {
  // The image is a byte list: its first append, the 4-byte magic, makes 4 + 2 + 128 bytes.
  byte_buffer image;
  ASSERT_EQ(image.append(index_file_magic, 4), error::none);
  EXPECT_EQ(image.capacity(), 134u);
  // shrink_to_length drops the spare capacity, so capacity equals the 4 bytes held.
  ASSERT_EQ(image.shrink_to_length(), error::none);
  EXPECT_EQ(image.capacity(), 4u);

  index_record index;
  test::make_quick_index(index, 14);
  test::fill(index, 5, 15);
  std::vector<metadata_string> metadata(5, metadata_string{nullptr, 0});
  const result<byte_buffer> first = serialize_index(index, metadata.data(), 5);
  const result<byte_buffer> second = serialize_index(index, metadata.data(), 5);
  ASSERT_TRUE(first.ok() && second.ok());
  // serialize_index returns the buffer already shrunk, with capacity equal to length, so the
  // caller holds no spare bytes.
  EXPECT_EQ(first.value.capacity(), first.value.length());
  // The same index always gives the same bytes.
  ASSERT_EQ(first.value.length(), second.value.length());
  EXPECT_EQ(std::memcmp(first.value.data(), second.value.data(), first.value.length()), 0);
}

TEST(IndexFileImage, EveryAllocationFailureFreesTheImage) {
  index_record index;
  test::make_quick_index(index, 16);
  test::fill(index, 20, 17);
  std::vector<metadata_string> metadata(20, metadata_string{nullptr, 0});
  const bytes expected = test::image_of(index);
  test::fault_scope faults;
  const std::int64_t blocks = test::live_blocks();
  // At each failure point the call must either give out_of_memory or, when nothing failed, the
  // expected bytes. Either way, the live block count must return to where it started.
  const std::uint64_t attempts = test::for_each_failure_point(
      test::fault::allocation,
      [&] {
        const result<byte_buffer> image = serialize_index(index, metadata.data(), 20);
        if (image.ok()) {
          EXPECT_EQ(bytes(image.value.begin(), image.value.end()), expected);
        } else {
          EXPECT_EQ(image.failure, error::out_of_memory);
        }
      },
      [&](std::uint64_t n, bool fired) {
        EXPECT_EQ(test::live_blocks(), blocks) << "failure point " << n << ", fired " << fired;
      });
  EXPECT_GT(attempts, 3u);  // the magic, the matrices, the shrink at least
}

}  // namespace
}  // namespace nembra
