// parse_index_file on valid, cut and crafted images: the header checks in their order, every
// range check of the sections, cut files refused before anything is allocated, the graph
// shapes that are refused, the edge cases that load (each then taking additions, a search and
// a removal), and every prefix of a small file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fault_injection.h"
#include "graph_invariants.h"
#include "index/insertion.h"
#include "index/removal.h"
#include "index_file_fixtures.h"
#include "index_fixtures.h"
#include "persist/index_file_format.h"
#include "persist/index_parse.h"
#include "persist/index_serialize.h"
#include "search/knn_search.h"
#include "search/search_context.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define NEMBRA_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define NEMBRA_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define NEMBRA_POISON(address, size) ((void)(address), (void)(size))
#define NEMBRA_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace nembra {
namespace {

using test::bytes;
using test::get;
using test::fault;
using test::put;

// Parses a copy of the image of exactly its size, so that a read past its end is a read
// outside the block.
parse_result parse(const bytes& image) {
  const bytes exact(image.begin(), image.end());
  return parse_index_file(exact.data(), exact.size());
}

void erase(bytes& image, std::uint64_t offset, std::uint64_t count) {
  image.erase(image.begin() + static_cast<std::ptrdiff_t>(offset),
              image.begin() + static_cast<std::ptrdiff_t>(offset + count));
}

void insert_u64s(bytes& image, std::uint64_t offset, const std::vector<std::uint64_t>& values) {
  bytes raw(8 * values.size());
  for (std::uint64_t i = 0; i < values.size(); ++i) put(raw, 8 * i, values[i]);
  image.insert(image.begin() + static_cast<std::ptrdiff_t>(offset), raw.begin(), raw.end());
}

// Six slots at levels 0, 2, 0, 1, 0, 0 (layer 1 holds slots 1 and 3, layer 2 slot 1, the
// entry point), slot 4 removed.
constexpr std::uint64_t small_slots = 6;

class SmallFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    index_record index;
    test::make_quick_index(index, 21, 50);
    test::fill(index, small_slots, 22, {0, 2, 0, 1, 0, 0});
    test::remove_id(index, 1004);
    image = new bytes(test::image_of(index));
    map = new test::file_map(test::map_of(*image));
  }
  static void TearDownTestSuite() {
    delete image;
    delete map;
  }

  static bytes* image;
  static test::file_map* map;
};

bytes* SmallFile::image = nullptr;
test::file_map* SmallFile::map = nullptr;

TEST_F(SmallFile, HasTheShapeTheTestsPatch) {
  ASSERT_EQ(map->layers.size(), 3u);
  ASSERT_EQ(map->layers[1].nodes.size(), 2u);
  ASSERT_EQ(map->layers[2].nodes.size(), 1u);
  EXPECT_EQ(get<std::uint64_t>(*image, 32), 1u);  // entry point
  EXPECT_EQ(get<std::uint64_t>(*image, map->layers[1].nodes[0].slot), 1u);
  EXPECT_EQ(get<std::uint64_t>(*image, map->layers[1].nodes[1].slot), 3u);
  ASSERT_EQ(get<std::uint32_t>(*image, map->layers[1].nodes[0].neighbor_count), 1u);
  EXPECT_EQ(get<std::uint64_t>(*image, map->layers[1].nodes[0].neighbors), 3u);
  EXPECT_EQ(map->end, image->size());
}

TEST_F(SmallFile, LoadsEveryPartOfTheIndex) {
  const parse_result parsed = parse(*image);
  ASSERT_EQ(parsed.failure, error::none);
  const index_record& index = parsed.value.index;
  EXPECT_EQ(index.slot_count(), small_slots);
  EXPECT_EQ(index.records.capacity(), small_slots);
  EXPECT_EQ(index.int8_vectors.capacity(), small_slots * dim);
  EXPECT_EQ(index.int8_scales.capacity(), small_slots);
  EXPECT_EQ(index.graph.ef_construction, 50u);
  EXPECT_EQ(index.graph.entry_point, 1u);
  EXPECT_EQ(index.graph.node_count, small_slots);
  EXPECT_EQ(index.graph.level_rng, level_rng_initial_state);
  EXPECT_EQ(index.graph.insert_scratch.visited.bit_length(), 0u);
  EXPECT_EQ(index.graph.insert_scratch.candidate_buffer.length(), 0u);
  EXPECT_EQ(test::first_broken_invariant(index.graph), "");
  EXPECT_EQ(index.deleted_slots.bit_length(), small_slots);
  EXPECT_TRUE(index.deleted_slots.contains(4));
  EXPECT_EQ(index.live_count, small_slots - 1);
  // Room for six entries: max(8, ceilPow2(6 * 100 / 80 + 1)) = 8 slots.
  EXPECT_EQ(index.id_map.capacity(), 8u);
  EXPECT_EQ(index.id_map.size(), small_slots - 1);
  EXPECT_EQ(index.id_map.find(1004), nullptr);
  ASSERT_NE(index.id_map.find(1005), nullptr);
  EXPECT_EQ(*index.id_map.find(1005), 5u);
  EXPECT_EQ(index.rotated_scratch.length(), dim);
  EXPECT_EQ(index.spare_scratch.length(), dim);
  EXPECT_EQ(index.projection_scratch.length(), has_projection ? routing_bits : 0);
  ASSERT_EQ(parsed.value.metadata.length(), small_slots);
  EXPECT_EQ(parsed.value.metadata[5].length, 0u);
}

// What later calls do with a loaded index: enough additions that the new slots link to every
// node and fill its list, so that full lists are chosen again from what the file holds, then a
// search and a removal. A read or write outside a list shows here under the address sanitizer.
void use_loaded_index(index_record& index) {
  std::mt19937_64 random(70);
  for (std::uint64_t i = 0; i < 40; ++i) {
    ASSERT_EQ(index_add(index, 7000 + i, test::gaussian_vector(random).data()), error::none) << i;
  }
  EXPECT_EQ(test::first_broken_invariant(index.graph), "");
  search_context context;
  ASSERT_EQ(search_context_init(context, index, 64), error::none);
  result_entry results[10];
  const std::uint64_t count =
      search_one_query(index, context, test::gaussian_vector(random).data(), results, 10);
  search_context_release(context);
  EXPECT_EQ(count, 10u);
  for (std::uint64_t i = 0; i < count; ++i) EXPECT_NE(index.id_map.find(results[i].id), nullptr);
  EXPECT_EQ(index_remove(index, 7000), error::none);
}

// An image made from the small file by `patch`, and what parsing it must give.
struct file_case {
  const char* name;
  std::function<void(bytes&, const test::file_map&)> patch;
  error expected;
  std::function<void(const parse_result&)> check = nullptr;
};

void run_cases(const bytes& base, const test::file_map& map, const std::vector<file_case>& cases) {
  for (const file_case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes image = base;
    c.patch(image, map);
    parse_result parsed = parse(image);
    EXPECT_EQ(parsed.failure, c.expected);
    if (parsed.failure == error::none) {
      EXPECT_EQ(test::first_broken_invariant(parsed.value.index.graph), "");
      if (c.check) c.check(parsed);
      use_loaded_index(parsed.value.index);
    } else {
      EXPECT_EQ(parsed.value.index.slot_count(), 0u);
      EXPECT_EQ(parsed.value.index.rotation.length(), 0u);
    }
  }
}

void cut_to(bytes& image, std::uint64_t length) { image.resize(length); }

TEST_F(SmallFile, HeaderChecksInTheirOrder) {
  const std::vector<file_case> cases = {
      {"empty", [](bytes& i, auto&) { cut_to(i, 0); }, error::file_truncated},
      {"1 byte", [](bytes& i, auto&) { cut_to(i, 1); }, error::file_truncated},
      {"3 bytes", [](bytes& i, auto&) { cut_to(i, 3); }, error::file_truncated},
      {"other magic", [](bytes& i, auto&) { i[3] = '4'; }, error::bad_magic},
      {"other magic, 4 bytes", [](bytes& i, auto&) { cut_to(i, 4), i[0] = 'h'; }, error::bad_magic},
      {"magic alone", [](bytes& i, auto&) { cut_to(i, 4); }, error::file_truncated},
      {"7 bytes", [](bytes& i, auto&) { cut_to(i, 7); }, error::file_truncated},
      {"other dim", [](bytes& i, auto&) { put<std::uint32_t>(i, 4, dim + 8); },
       error::dim_mismatch},
      {"other dim before a short length",
       [](bytes& i, auto&) { cut_to(i, 8), put<std::uint32_t>(i, 4, dim / 2); },
       error::dim_mismatch},
      {"11 bytes", [](bytes& i, auto&) { cut_to(i, 11); }, error::file_truncated},
      {"max_degree 31", [](bytes& i, auto&) { put<std::uint32_t>(i, 8, 31); },
       error::degree_mismatch},
      {"max_degree 33 on 12 bytes",
       [](bytes& i, auto&) { cut_to(i, 12), put<std::uint32_t>(i, 8, 33); },
       error::degree_mismatch},
      {"15 bytes", [](bytes& i, auto&) { cut_to(i, 15); }, error::file_truncated},
      {"other routing_bits", [](bytes& i, auto&) { put<std::uint32_t>(i, 12, routing_bits * 2); },
       error::routing_bits_mismatch},
      {"44 bytes", [](bytes& i, auto&) { cut_to(i, 44); }, error::file_truncated},
      {"storage_kind 3", [](bytes& i, auto&) { i[44] = 3; }, error::file_truncated},
      {"slot_count beyond the length",
       [](bytes& i, auto&) { put<std::uint64_t>(i, 16, (i.size() - 45) / 8 + 1); },
       error::file_truncated},
      {"entry_point equal to slot_count",
       [](bytes& i, auto&) { put<std::uint64_t>(i, 32, small_slots); }, error::file_truncated},
      {"header without its 46th byte", [](bytes& i, auto&) { cut_to(i, 45); },
       error::file_truncated},
      {"more than 32 layers", [](bytes& i, auto&) { put<std::uint32_t>(i, 40, 33); },
       error::file_truncated},
      {"slots without layers",
       [](bytes& i, const test::file_map& m) {
         erase(i, m.graph, m.removed_slots - m.graph);
         put<std::uint32_t>(i, 40, 0);
       },
       error::file_truncated},
  };
  run_cases(*image, *map, cases);
}

// A load hashes the file's ids under a secret of its own, drawn from the system, so that a file
// cannot carry ids chosen to collide in the rebuilt map (80,000 of them once took the rebuild
// from 0.06 s to 2 s); without random bytes it takes the fixed secret. The map holds the same
// entries either way.
TEST_F(SmallFile, EachLoadHashesTheIdsUnderASecretOfItsOwn) {
  test::fault_scope faults;
  const parse_result first = parse(*image);
  const parse_result second = parse(*image);
  test::fail_nth(fault::randomness, 1);
  const parse_result without = parse(*image);
  ASSERT_EQ(first.failure, error::none);
  ASSERT_EQ(second.failure, error::none);
  ASSERT_EQ(without.failure, error::none);
  EXPECT_NE(first.value.index.id_map.secret(), fixed_hash_secret);
  EXPECT_NE(first.value.index.id_map.secret(), second.value.index.id_map.secret());
  EXPECT_EQ(without.value.index.id_map.secret(), fixed_hash_secret);
  EXPECT_EQ(test::snapshot_of(first.value.index), test::snapshot_of(without.value.index));
}

TEST(IndexFileParse, SlotCountOfTwoToThe32IsRefusedFromTheHeader) {
  // A file would need over a terabyte to pass the length bounds with this slot_count; the
  // header alone must refuse it, before a byte past offset 46 is read (the length given is the
  // one such a file would have, the block holds only the header).
  bytes header(header_size);
  std::memcpy(header.data(), index_file_magic, 4);
  put<std::uint32_t>(header, 4, dim);
  put<std::uint32_t>(header, 8, 32);
  put<std::uint32_t>(header, 12, routing_bits);
  put<std::uint64_t>(header, 16, slot_limit);
  put<std::uint32_t>(header, 40, 1);
  const std::uint64_t length = header_size + slot_limit * smallest_slot_bytes(storage_none);
  const parse_result parsed = parse_index_file(header.data(), length);
  EXPECT_EQ(parsed.failure, error::file_truncated);
}

TEST(IndexFileParse, SlotCountsTheFileCannotHoldAreRefusedBeforeAnyAllocation) {
  // Eight bytes a slot would let a file of a few megabytes claim slots whose records alone take
  // twenty to two hundred times its size. A slot takes at least its record, its stored vector,
  // its node on the base layer and its metadata length in the file, so a count beyond that is
  // refused from the header; up to it the header passes and the sections are tested, which
  // these bytes do not hold: still before anything is allocated.
  index_record index;
  test::make_quick_index(index, 58);
  bytes image = test::image_of(index);
  image.resize(image.size() + 4 * smallest_slot_bytes(storage_f32));
  put<std::uint32_t>(image, header_layer_count_offset, 1);
  const auto fitting = [&](std::uint8_t kind) {
    return (image.size() - header_size) / smallest_slot_bytes(kind);
  };
  const struct {
    const char* name;
    std::uint8_t kind;
    std::uint64_t slots;
    bool passes_header;
  } cases[] = {
      {"as many as eight bytes a slot allow", storage_none, (image.size() - 45) / 8, false},
      {"one more than fit without a store", storage_none, fitting(storage_none) + 1, false},
      {"as many as fit without a store", storage_none, fitting(storage_none), true},
      {"one more than fit with int8 vectors", storage_int8, fitting(storage_int8) + 1, false},
      {"as many as fit with int8 vectors", storage_int8, fitting(storage_int8), true},
      {"one more than fit with f32 vectors", storage_f32, fitting(storage_f32) + 1, false},
      {"as many as fit with f32 vectors", storage_f32, fitting(storage_f32), true},
  };
  test::fault_scope faults;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    image[header_storage_kind_offset] = c.kind;
    put<std::uint64_t>(image, header_slot_count_offset, c.slots);
    test::fail_nth(test::fault::allocation, 0);  // counts the allocations
    EXPECT_EQ(parse(image).failure, error::file_truncated);
    EXPECT_EQ(test::calls(test::fault::allocation), 0u);
    std::uint64_t bound = 0;
    EXPECT_EQ(check_index_file_head(image.data(), image.size(), bound) == error::none,
              c.passes_header);
  }
}

TEST_F(SmallFile, SectionRangeChecks) {
  const auto& base_node = [](const test::file_map& m, std::uint64_t p) -> const auto& {
    return m.layers[0].nodes[p];
  };
  const std::vector<file_case> cases = {
      {"node slot equal to slot_count",
       [&](bytes& i, const test::file_map& m) {
         put<std::uint64_t>(i, base_node(m, 5).slot, small_slots);
       },
       error::file_truncated},
      {"neighbour slot equal to slot_count",
       [&](bytes& i, const test::file_map& m) {
         put<std::uint64_t>(i, base_node(m, 2).neighbors, small_slots);
       },
       error::file_truncated},
      {"33 neighbours",
       [&](bytes& i, const test::file_map& m) {
         const std::uint32_t count = get<std::uint32_t>(i, base_node(m, 2).neighbor_count);
         put<std::uint32_t>(i, base_node(m, 2).neighbor_count, 33);
         insert_u64s(i, base_node(m, 2).neighbors, std::vector<std::uint64_t>(33 - count, 0));
       },
       error::file_truncated},
      {"removed-slot count slot_count + 1",
       [](bytes& i, const test::file_map& m) {
         put<std::uint64_t>(i, m.removed_slots, small_slots + 1);
       },
       error::file_truncated},
      {"removed slot equal to slot_count",
       [](bytes& i, const test::file_map& m) {
         put<std::uint64_t>(i, m.removed_slots + 8, small_slots);
       },
       error::file_truncated},
      {"node count above what the bytes can hold",
       [](bytes& i, const test::file_map& m) {
         put<std::uint64_t>(i, m.layers[2].count,
                            (i.size() - m.layers[2].count) / node_entry_fixed_size + 1);
       },
       error::file_truncated},
      {"cut inside the records",
       [](bytes& i, const test::file_map& m) { cut_to(i, m.records + 7); }, error::file_truncated},
      {"cut inside the raw vectors",
       [](bytes& i, const test::file_map& m) { cut_to(i, m.graph - 1); }, error::file_truncated},
      {"cut before the removed slots",
       [](bytes& i, const test::file_map& m) { cut_to(i, m.removed_slots + 4); },
       error::file_truncated},
      {"cut inside the metadata", [](bytes& i, const test::file_map& m) { cut_to(i, m.end - 1); },
       error::file_truncated},
  };
  run_cases(*image, *map, cases);
}

// Inside the reader a cut file and a value out of range are told apart; both are
// error::file_truncated to its callers.
TEST_F(SmallFile, TellsACutFileFromAValueOutOfRange) {
  struct fault_case {
    const char* name;
    std::function<void(bytes&, const test::file_map&)> patch;
    error expected;
    file_fault fault;
  };
  const auto base_node = [](const test::file_map& m, std::uint64_t p) -> const auto& {
    return m.layers[0].nodes[p];
  };
  const fault_case cases[] = {
      {"whole", [](bytes&, const test::file_map&) {}, error::none, file_fault::none},
      {"another magic", [](bytes& i, const test::file_map&) { i[0] = 'X'; }, error::bad_magic,
       file_fault::none},
      {"44 bytes", [](bytes& i, const test::file_map&) { cut_to(i, 44); }, error::file_truncated,
       file_fault::cut},
      {"storage_kind 3", [](bytes& i, const test::file_map&) { i[44] = 3; },
       error::file_truncated, file_fault::out_of_range},
      {"cut inside the records",
       [](bytes& i, const test::file_map& m) { cut_to(i, m.records + 7); },
       error::file_truncated, file_fault::cut},
      {"node count above what the bytes can hold",
       [](bytes& i, const test::file_map& m) {
         put<std::uint64_t>(i, m.layers[2].count,
                            (i.size() - m.layers[2].count) / node_entry_fixed_size + 1);
       },
       error::file_truncated, file_fault::cut},
      {"node slot equal to slot_count",
       [&](bytes& i, const test::file_map& m) {
         put<std::uint64_t>(i, base_node(m, 5).slot, small_slots);
       },
       error::file_truncated, file_fault::out_of_range},
      {"removed-slot count slot_count + 1",
       [](bytes& i, const test::file_map& m) {
         put<std::uint64_t>(i, m.removed_slots, small_slots + 1);
       },
       error::file_truncated, file_fault::out_of_range},
      {"cut inside the metadata", [](bytes& i, const test::file_map& m) { cut_to(i, m.end - 1); },
       error::file_truncated, file_fault::cut},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes patched = *image;
    c.patch(patched, *map);
    const parse_result parsed = parse(patched);
    EXPECT_EQ(parsed.failure, c.expected);
    EXPECT_EQ(parsed.fault, c.fault);
  }
}

TEST_F(SmallFile, ACutFileIsRefusedBeforeItsIndexIsBuilt) {
  // Cut where a member's bytes begin (inside the rotation, far enough for the header to take
  // the file's slot count), the parse finds the bytes missing before it allocates that member,
  // or any other: were memory to run short, the file would still be refused as cut. Only the
  // bitsets that test the shape of the upper layers, one word each here, come before a cut
  // after the graph.
  const std::pair<const char*, std::uint64_t> cuts[] = {
      {"rotation", map->rotation + small_slots * smallest_slot_bytes(storage_int8)},
      {"projection (records where the build has none)", map->projection},
      {"records", map->records},
      {"raw vectors", map->raw_vectors},
      {"base layer", map->graph},
      {"removed slots, after their count", map->removed_slots + 8},
  };
  test::fault_scope faults;
  for (const auto& [name, cut] : cuts) {
    SCOPED_TRACE(name);
    const bytes image_part(image->begin(), image->begin() + static_cast<std::ptrdiff_t>(cut));
    test::clear_faults();  // the tallies count from here
    const parse_result parsed = parse(image_part);
    EXPECT_EQ(parsed.failure, error::file_truncated);
    EXPECT_EQ(parsed.fault, file_fault::cut);
    EXPECT_LE(test::bytes_asked_to_allocate(), cut < map->removed_slots ? 0u : 2 * 8u);
  }
}

TEST_F(SmallFile, GraphShapesThatSearchesCannotWalkAreRefused) {
  const std::vector<file_case> cases = {
      {"base layer out of slot order",
       [](bytes& i, const test::file_map& m) {
         put<std::uint64_t>(i, m.layers[0].nodes[0].slot, 1);
         put<std::uint64_t>(i, m.layers[0].nodes[1].slot, 0);
       },
       error::file_truncated},
      {"base layer without the last slot",
       [](bytes& i, const test::file_map& m) {
         const test::node_entry_offsets& last = m.layers[0].nodes[5];
         erase(i, last.slot, m.layers[1].count - last.slot);
         put<std::uint64_t>(i, m.layers[0].count, small_slots - 1);
       },
       error::file_truncated},
      {"an empty top layer",
       [](bytes& i, const test::file_map& m) {
         insert_u64s(i, m.removed_slots, {0});
         put<std::uint32_t>(i, 40, 4);
       },
       error::file_truncated},
      {"a slot twice on an upper layer",
       [](bytes& i, const test::file_map& m) {
         // Layer 1 becomes slot 1 twice, each linked to slot 1, so that only the repeat is
         // out of shape.
         put<std::uint64_t>(i, m.layers[1].nodes[1].slot, 1);
         put<std::uint64_t>(i, m.layers[1].nodes[0].neighbors, 1);
         put<std::uint64_t>(i, m.layers[1].nodes[1].neighbors, 1);
       },
       error::file_truncated},
      {"an upper slot missing from the layer below",
       [](bytes& i, const test::file_map& m) {
         put<std::uint64_t>(i, m.layers[2].nodes[0].slot, 0);  // on layer 0, not on layer 1
         put<std::uint64_t>(i, 32, 0);
       },
       error::file_truncated},
      {"entry point below the top layer", [](bytes& i, auto&) { put<std::uint64_t>(i, 32, 3); },
       error::file_truncated},
      {"a neighbour that is not on its layer",
       [](bytes& i, const test::file_map& m) {
         put<std::uint64_t>(i, m.layers[1].nodes[0].neighbors, 0);
       },
       error::file_truncated},
      // Shapes that every walk still handles load as they are.
      {"a node linked to itself and to one slot twice",
       [](bytes& i, const test::file_map& m) {
         put<std::uint64_t>(i, m.layers[1].nodes[0].neighbors, 1);
         const test::node_entry_offsets& node = m.layers[0].nodes[2];
         const std::uint32_t count = get<std::uint32_t>(i, node.neighbor_count);
         put<std::uint32_t>(i, node.neighbor_count, count + 2);
         insert_u64s(i, node.neighbors, {2, 5});
         put<std::uint64_t>(i, node.neighbors + 8 * (count + 1), 5);
       },
       error::none},
      {"an upper layer in another order",
       [](bytes& i, const test::file_map& m) {
         put<std::uint64_t>(i, m.layers[1].nodes[0].slot, 3);
         put<std::uint64_t>(i, m.layers[1].nodes[1].slot, 1);
       },
       error::none,
       [](const parse_result& r) {
         EXPECT_EQ(layer_position(r.value.index.graph.layers[1], 3), 0u);
         EXPECT_EQ(layer_position(r.value.index.graph.layers[1], 1), 1u);
       }},
  };
  run_cases(*image, *map, cases);
}

TEST_F(SmallFile, EdgeCasesThatLoad) {
  const auto live_ids = [](const parse_result& r) { return r.value.index.id_map.size(); };
  const std::vector<file_case> cases = {
      {"32 neighbours, some repeated",
       [](bytes& i, const test::file_map& m) {
         const test::node_entry_offsets& node = m.layers[0].nodes[2];
         const std::uint32_t count = get<std::uint32_t>(i, node.neighbor_count);
         put<std::uint32_t>(i, node.neighbor_count, 32);
         insert_u64s(i, node.neighbors, std::vector<std::uint64_t>(32 - count, 5));
       },
       error::none,
       [](const parse_result& r) {
         EXPECT_EQ(r.value.index.graph.layers[0].nodes[2].neighbor_count, 32u);
       }},
      {"every slot removed",
       [](bytes& i, const test::file_map& m) {
         erase(i, m.removed_slots, 16);
         insert_u64s(i, m.removed_slots, {small_slots, 5, 4, 3, 2, 1, 0});
       },
       error::none,
       [&](const parse_result& r) {
         EXPECT_EQ(r.value.index.live_count, 0u);
         EXPECT_EQ(live_ids(r), 0u);
         EXPECT_EQ(r.value.index.graph.layers[0].nodes.length(), small_slots);
       }},
      {"a removed slot listed twice, out of order",
       [](bytes& i, const test::file_map& m) {
         erase(i, m.removed_slots, 16);
         insert_u64s(i, m.removed_slots, {3, 2, 0, 2});
       },
       error::none,
       [&](const parse_result& r) {
         EXPECT_EQ(r.value.index.live_count, small_slots - 2);
         const bitset& removed = r.value.index.deleted_slots;
         EXPECT_TRUE(removed.contains(0) && removed.contains(2));
         EXPECT_FALSE(removed.contains(4));
       }},
      {"no removed slots",
       [](bytes& i, const test::file_map& m) {
         erase(i, m.removed_slots, 16);
         insert_u64s(i, m.removed_slots, {0});
       },
       error::none,
       [](const parse_result& r) {
         EXPECT_EQ(r.value.index.deleted_slots.bit_length(), 0u);
         EXPECT_EQ(r.value.index.live_count, small_slots);
       }},
      {"one id on two live slots",
       [](bytes& i, const test::file_map& m) {
         put<std::uint64_t>(i, m.records + 2 * file_record_size, 1005);
       },
       error::none,
       [&](const parse_result& r) {
         EXPECT_EQ(*r.value.index.id_map.find(1005), 5u);  // the later slot
         EXPECT_EQ(r.value.index.live_count, small_slots - 1);
         EXPECT_EQ(live_ids(r), small_slots - 2);
       }},
      {"ef_construction 0", [](bytes& i, auto&) { put<std::uint64_t>(i, 24, 0); }, error::none,
       [](const parse_result& r) { EXPECT_EQ(r.value.index.graph.ef_construction, 32u); }},
      {"ef_construction 100", [](bytes& i, auto&) { put<std::uint64_t>(i, 24, 100); }, error::none,
       [](const parse_result& r) { EXPECT_EQ(r.value.index.graph.ef_construction, 100u); }},
      {"trailing bytes",
       [](bytes& i, auto&) {
         i.insert(i.end(), {1, 2, 3, 4, 5});
       },
       error::none},
  };
  run_cases(*image, *map, cases);
}

TEST(IndexFileParse, EmptyIndexFiles) {
  index_record index;
  test::make_quick_index(index, 23);
  const bytes empty = test::image_of(index);
  const test::file_map map = test::map_of(empty);
  run_cases(empty, map,
            {
                {"smallest file", [](bytes&, auto&) {}, error::none,
                 [](const parse_result& r) {
                   EXPECT_EQ(r.value.index.slot_count(), 0u);
                   EXPECT_EQ(r.value.index.graph.layer_count(), 0u);
                   EXPECT_EQ(r.value.index.live_count, 0u);
                   EXPECT_EQ(r.value.index.id_map.capacity(), 0u);
                   EXPECT_EQ(r.value.index.storage_kind, storage_int8);
                 }},
                {"one byte shorter", [](bytes& i, auto&) { i.pop_back(); }, error::file_truncated},
                {"entry_point 1000 without slots",
                 [](bytes& i, auto&) { put<std::uint64_t>(i, 32, 1000); }, error::none,
                 [](const parse_result& r) { EXPECT_EQ(r.value.index.graph.entry_point, 1000u); }},
                {"a layer without slots",
                 [](bytes& i, const test::file_map& m) {
                   insert_u64s(i, m.graph, {0});
                   put<std::uint32_t>(i, 40, 1);
                 },
                 error::file_truncated},
            });

  // The standardization section of a trained file is read whatever non-zero byte says so.
  test::set_standardization(index, 24);
  const bytes trained = test::image_of(index);
  run_cases(trained, test::map_of(trained),
            {
                {"trained_flag 7", [](bytes& i, auto&) { i[45] = 7; }, error::none,
                 [&](const parse_result& r) {
                   EXPECT_TRUE(r.value.index.trained_flag);
                   ASSERT_EQ(r.value.index.dim_std.length(), dim);
                   EXPECT_EQ(
                       std::memcmp(r.value.index.dim_std.data(), index.dim_std.data(), 4 * dim), 0);
                 }},
                {"trained_flag 0 over a standardization section",
                 [](bytes& i, auto&) { i[45] = 0; }, error::file_truncated},
            });
}

TEST(IndexFileParse, StorageKindsAndMetadataStrings) {
  index_record none, f32;
  test::make_quick_index(none, 25);
  test::make_quick_index(f32, 25);
  none.storage_kind = storage_none;
  f32.storage_kind = storage_f32;
  test::fill(none, 4, 26);
  test::fill(f32, 4, 26);

  const parse_result without_store = parse(test::image_of(none));
  ASSERT_EQ(without_store.failure, error::none);
  EXPECT_EQ(without_store.value.index.storage_kind, storage_none);
  EXPECT_EQ(without_store.value.index.int8_vectors.capacity(), 0u);
  EXPECT_EQ(without_store.value.index.live_count, 4u);

  const parse_result with_f32 = parse(test::image_of(f32));
  ASSERT_EQ(with_f32.failure, error::none);
  EXPECT_EQ(with_f32.value.index.storage_kind, storage_f32);
  EXPECT_EQ(with_f32.value.index.f32_vectors.capacity(), 4 * dim);
  EXPECT_EQ(
      std::memcmp(with_f32.value.index.f32_vectors.data(), f32.f32_vectors.data(), 16 * dim), 0);

  // Strings are read into one buffer, each a view into it; the last one cut short fails.
  const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  const metadata_string metadata[4] = {{hello, 5}, {nullptr, 0}, {hello + 1, 2}, {hello, 4}};
  const result<byte_buffer> written = serialize_index(none, metadata, 4);
  ASSERT_TRUE(written.ok());
  const bytes image(written.value.begin(), written.value.end());
  const parse_result parsed = parse(image);
  ASSERT_EQ(parsed.failure, error::none);
  ASSERT_EQ(parsed.value.metadata.length(), 4u);
  ASSERT_EQ(parsed.value.metadata_bytes.length(), 11u);
  const byte_buffer& strings = parsed.value.metadata_bytes;
  EXPECT_EQ(std::string(strings.begin(), strings.end()), "helloelhell");
  EXPECT_EQ(parsed.value.metadata[2].start, 5u);
  EXPECT_EQ(parsed.value.metadata[2].length, 2u);
  EXPECT_EQ(parsed.value.metadata[3].start, 7u);
  EXPECT_EQ(parse(bytes(image.begin(), image.end() - 1)).failure, error::file_truncated);
}

// Prefix lengths to try: all of the header and the start of the matrices, a sample through
// the rest of the matrices (one read each), and from the records on as many as a budget of
// parsed bytes allows (all of them in the builds with the smaller matrices).
std::vector<std::uint64_t> prefix_lengths(const test::file_map& map, std::uint64_t size) {
  std::vector<std::uint64_t> lengths;
  const std::uint64_t tail_start = map.records - 16;
  for (std::uint64_t p = 0; p < 512; ++p) lengths.push_back(p);
  for (std::uint64_t p = 512; p < tail_start; p += 4099) lengths.push_back(p);
  for (std::uint64_t boundary : {map.rotation, map.projection, map.records}) {
    lengths.push_back(boundary - 1);
    lengths.push_back(boundary);
  }
  constexpr std::uint64_t budget = std::uint64_t{6} << 30;
  const std::uint64_t stride = std::max<std::uint64_t>(1, (size - tail_start) * size / budget);
  for (std::uint64_t p = tail_start; p < size; p += stride) lengths.push_back(p);
  lengths.push_back(size - 1);
  return lengths;
}

TEST_F(SmallFile, EveryPrefixIsRefusedWithoutReadingPastIt) {
  // One copy of the file; for each prefix the bytes past it are made unreadable to the
  // address sanitizer, where the build has it.
  bytes file = *image;
  for (std::uint64_t p : prefix_lengths(*map, file.size())) {
    NEMBRA_POISON(file.data() + p, file.size() - p);
    const parse_result parsed = parse_index_file(file.data(), p);
    NEMBRA_UNPOISON(file.data() + p, file.size() - p);
    ASSERT_EQ(parsed.failure, error::file_truncated) << "prefix of " << p << " bytes";
  }
  EXPECT_EQ(parse_index_file(file.data(), file.size()).failure, error::none);
}

}  // namespace
}  // namespace nembra
