// Saving and loading through files: round trips of every kind of index, byte-identical
// re-saves, what a save does to the file already at the path (replaced whole) and relative
// paths. What only one system can show (links, permissions, the paths it refuses) is in
// index_file_posix_test.cpp and index_file_windows_test.cpp.
#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../search/search_fixture.h"
#include "api/handles.h"
#include "fault_injection.h"
#include "index/vector_store.h"
#include "index_file_fixtures.h"
#include "index_file_on_disk.h"
#include "index_fixtures.h"
#include "nembra.h"
#include "persist/index_parse.h"

namespace nembra {
namespace {

using test::bytes;
using test::IndexFileOnDisk;
using test::owned_index;
using test::quick_handle;

// An index to save, built by `make` from a quick index.
struct index_case {
  // Tests saving and loading index files: each kind of index is encoded to an image, parsed back
  // with parse_index_file, and checked for the same contents, the same bytes and lists reserved at
  // exactly their length. Other tests save through the public API to a temporary directory and
  // load the file back. They then check that the loaded index accepts additions and gives the same
  // search results as the saved one, that re-saving gives the canonical bytes, that a longer old
  // file is replaced whole, and that relative paths resolve against the working directory.
  const char* name;
  // Runs on a record already built by make_quick_index, so every case is layered on the same base
  // index.
  std::function<void(index_record&)> make;
};

const std::vector<index_case>& index_cases() {
  // Built once, on the first call, and shared by every later call.
  static const std::vector<index_case> cases = {
      {"empty", [](index_record&) {}},
      {"removals",
       [](index_record& x) {
         test::fill(x, 40, 31);
         // The ids are removed out of ascending order.
         for (std::uint64_t id : {1039, 1000, 1017, 1018}) test::remove_id(x, id);
       }},
      {"every slot removed",
       [](index_record& x) {
         test::fill(x, 5, 32);
         // Removes each of the five filled ids, so the index keeps five slots and every one of
         // them is removed.
         for (std::uint64_t id = 1000; id < 1005; ++id) test::remove_id(x, id);
       }},
      {"trained",
       [](index_record& x) {
         test::set_standardization(x, 33);
         test::fill(x, 20, 34, {0, 1, 0, 0, 2});
       }},
      {"f32 store",
       [](index_record& x) {
         x.storage_kind = storage_f32;
         test::fill(x, 20, 35);
       }},
      {"no store",
       [](index_record& x) {
         x.storage_kind = storage_none;
         test::fill(x, 20, 36);
       }},
      {"incomplete store",
       [](index_record& x) {
         test::fill(x, 20, 37);
         // Cuts the int8 list to 19 vectors' worth, so the store ends before the last filled slot.
         x.int8_vectors.truncate(19 * dim);
       }},
  };
  return cases;
}

TEST(IndexFileRoundTrip, LoadedIndexHoldsWhatWasSavedAndSavesTheSameBytes) {
  for (const index_case& c : index_cases()) {
    SCOPED_TRACE(c.name);
    index_record saved;
    test::make_quick_index(saved, 30, 40);
    c.make(saved);
    const bytes image = test::image_of(saved);
    // Parses the image in memory, so the round trip involves no file.
    const parse_result parsed = parse_index_file(image.data(), image.size());
    ASSERT_EQ(parsed.failure, error::none);
    test::expect_same_contents(saved, parsed.value.index);
    // Re-encoding the parsed record must give the same bytes, not just equal contents.
    EXPECT_EQ(test::image_of(parsed.value.index), image);
    // Lists read from the file are reserved at exactly their length.
    const index_record& loaded = parsed.value.index;
    // Capacity equal to the slot count shows the list was reserved once at its final length, not
    // grown.
    EXPECT_EQ(loaded.records.capacity(), saved.slot_count());
    // For the "incomplete store" case the saved int8 list holds only 19 vectors, yet the loaded
    // lists are still expected to reserve room for every slot.
    const std::uint64_t stored = loaded.storage_kind == storage_none ? 0 : saved.slot_count();
    // Only one of the two vector lists is in use for a given storage kind, so their capacities are
    // summed.
    EXPECT_EQ(loaded.int8_vectors.capacity() + loaded.f32_vectors.capacity(), stored * dim);
  }
}

TEST(IndexFileRoundTrip, IdMapIsReservedForEverySlot) {
  // max(8, ceilPow2(floor(n * 100 / 80) + 1)) entry slots, removed slots counted.
  const std::pair<std::uint64_t, std::uint64_t> expected[] = {
      {0, 0}, {1, 8}, {6, 8}, {7, 16}, {12, 16}, {13, 32}, {100, 128}};
  // Traces of the formula: 6 gives 600/80 = 7, plus 1 is 8, so 8. 7 gives 8, plus 1 is 9, so 16.
  // 13 gives 16, plus 1 is 17, so 32. 100 gives 125, plus 1 is 126, so 128. No slots gives no
  // reservation.
  for (const auto& [slots, capacity] : expected) {
    index_record saved;
    test::make_quick_index(saved, 38);
    test::fill(saved, slots, 39);
    // The removed slot stays in the slot count, so the capacity still covers it.
    if (slots > 0) test::remove_id(saved, 1000);
    const bytes image = test::image_of(saved);
    const parse_result parsed = parse_index_file(image.data(), image.size());
    ASSERT_EQ(parsed.failure, error::none);
    EXPECT_EQ(parsed.value.index.id_map.capacity(), capacity) << slots << " slots";
  }
}

// The node level of a slot: the highest layer that holds it.
std::uint64_t level_of(const routing_graph& graph, std::uint64_t slot) {
  // Every slot is in layer 0, so 0 is the result when no higher layer holds the slot.
  std::uint64_t level = 0;
  for (std::uint64_t l = 1; l < graph.layer_count(); ++l) {
    // Layers are scanned upward, so the last match is the highest layer that holds the slot.
    if (graph.layers[l].position_map.find(slot) != nullptr) level = l;
  }
  return level;
}

TEST_F(IndexFileOnDisk, ALoadedIndexGoesOnLikeANewOne) {
  const owned_index index = test::new_index();
  std::mt19937_64 random(48);
  for (std::uint64_t id = 1; id <= 60; ++id) {
    ASSERT_EQ(nembra_index_add(index.get(), id, test::gaussian_vector(random).data()), 0);
  }
  // Three of the 60 ids are removed, which leaves the length of 57 checked below.
  for (std::uint64_t id : {7, 60, 33}) ASSERT_EQ(nembra_index_remove(index.get(), id), 0);
  const std::string path = directory.file("index.nbx");
  ASSERT_EQ(nembra_index_save(index.get(), path.c_str()), 0);
  const owned_index loaded(nembra_index_load(path.c_str()));
  ASSERT_NE(loaded, nullptr);
  test::expect_same_contents(record_of(index.get()), record_of(loaded.get()));
  EXPECT_EQ(nembra_index_len(loaded.get()), 57u);

  // Its next addition draws the level that a new index's first addition draws.
  const owned_index fresh = test::new_index();
  const std::vector<float> vector = test::gaussian_vector(random);
  // The loaded index keeps its 60 slots, removed ones included, so this addition takes slot 60,
  // while in the fresh index it takes slot 0.
  ASSERT_EQ(nembra_index_add(loaded.get(), 1000, vector.data()), 0);
  ASSERT_EQ(nembra_index_add(fresh.get(), 1000, vector.data()), 0);
  // Equal generator states after one addition each show that a loaded index starts drawing levels
  // from the same state as a new one.
  EXPECT_EQ(record_of(loaded.get()).graph.level_rng, record_of(fresh.get()).graph.level_rng);
  EXPECT_EQ(level_of(record_of(loaded.get()).graph, 60), level_of(record_of(fresh.get()).graph, 0));
  // A removed id may come back; the loaded store grows with the additions.
  ASSERT_EQ(nembra_index_add(loaded.get(), 7, vector.data()), 0);
  EXPECT_TRUE(store_is_complete(record_of(loaded.get())));
  EXPECT_EQ(nembra_index_len(loaded.get()), 59u);
}

// The results of nembra_search, scores as their bits.
struct search_results {
  std::vector<std::uint64_t> ids;
  std::vector<std::uint32_t> score_bits;

  // Compares both lists element by element, so scores must match bit for bit.
  bool operator==(const search_results&) const = default;
};

search_results search(const nembra_index* index, nembra_context* context, const float* query) {
  // At most ten results are asked for; count may be fewer, and only that many are kept.
  constexpr std::uint64_t k = 10;
  std::vector<std::uint64_t> ids(k);
  std::vector<float> scores(k);
  const std::uint64_t count = nembra_search(index, context, query, k, ids.data(), scores.data());
  search_results results;
  for (std::uint64_t i = 0; i < count; ++i) {
    results.ids.push_back(ids[i]);
    // Keeping bits rather than floats makes equality exact, so 0 and -0 differ.
    results.score_bits.push_back(std::bit_cast<std::uint32_t>(scores[i]));
  }
  return results;
}

TEST_F(IndexFileOnDisk, ALoadedIndexSearchesLikeTheSavedOne) {
  const index_case cases[] = {
      {"int8 store", [](index_record&) {}},
      {"f32 store", [](index_record& x) { x.storage_kind = storage_f32; }},
      {"no store", [](index_record& x) { x.storage_kind = storage_none; }},
      {"trained", [](index_record& x) { test::set_standardization(x, 52); }},
  };
  const std::vector<float> vectors = test::clustered_vectors(300, 8, 0.3f, 53);
  const std::vector<float> queries = test::clustered_vectors(20, 8, 0.3f, 54);
  for (const index_case& c : cases) {
    SCOPED_TRACE(c.name);
    const owned_index index = test::new_index();
    // The change is made to the still-empty index, so every vector added next is stored and
    // standardized under it.
    c.make(record_of(index.get()));
    test::add_vectors(index.get(), vectors, 1);
    // Removes ids 1, 16, 31 and so on up to 286: 20 of the 300.
    for (std::uint64_t id = 1; id <= 300; id += 15)
      ASSERT_EQ(nembra_index_remove(index.get(), id), 0);
    const std::string path = directory.file("index.nbx");
    ASSERT_EQ(nembra_index_save(index.get(), path.c_str()), 0);
    const owned_index loaded(nembra_index_load(path.c_str()));
    ASSERT_NE(loaded, nullptr);
    // Each ef gets its own pair of contexts, one per index, so a search on the loaded index never
    // uses the saved index's context.
    for (std::uint64_t ef : {1, 16, 100}) {
      const test::context_ptr saved_context = test::make_context(index.get(), ef);
      const test::context_ptr loaded_context = test::make_context(loaded.get(), ef);
      // Without this count, both indexes returning nothing for every query would still pass.
      std::uint64_t found = 0;  // a beam of one may hold only a removed slot
      for (std::uint64_t q = 0; q < 20; ++q) {
        // Queries lie end to end, dim floats each, so query q starts at q * dim.
        const search_results expected = search(index.get(), saved_context.get(), &queries[q * dim]);
        found += expected.ids.size();
        EXPECT_EQ(search(loaded.get(), loaded_context.get(), &queries[q * dim]), expected)
            << "ef " << ef << ", query " << q;
      }
      EXPECT_GT(found, 0u) << "ef " << ef;
    }
  }
}

TEST_F(IndexFileOnDisk, AnIndexLoadedWithoutStoreStoresNoVector) {
  const owned_index index(quick_handle(49, 0));
  // Set before any vector is added, so no vector is ever stored.
  record_of(index.get()).storage_kind = storage_none;
  test::fill(record_of(index.get()), 5, 50);
  const std::string path = directory.file("index.nbx");
  ASSERT_EQ(nembra_index_save(index.get(), path.c_str()), 0);
  const owned_index loaded(nembra_index_load(path.c_str()));
  ASSERT_NE(loaded, nullptr);
  std::mt19937_64 random(51);
  // An addition after the load must not start a store either.
  ASSERT_EQ(nembra_index_add(loaded.get(), 1, test::gaussian_vector(random).data()), 0);
  const index_record& x = record_of(loaded.get());
  EXPECT_EQ(x.storage_kind, storage_none);
  EXPECT_EQ(x.int8_vectors.length() + x.f32_vectors.length() + x.int8_scales.length(), 0u);
  EXPECT_FALSE(store_is_complete(x));
  // Byte 44 of the image holds the storage kind.
  EXPECT_EQ(test::image_of(x)[44], storage_none);
}

TEST_F(IndexFileOnDisk, SaveLoadSaveGivesTheSameFile) {
  const owned_index index(quick_handle(40, 30));
  const std::string first = directory.file("first.nbx");
  const std::string again = directory.file("again.nbx");
  const std::string second = directory.file("second.nbx");
  ASSERT_EQ(nembra_index_save(index.get(), first.c_str()), 0);
  // Two saves of one index give the same bytes, and both equal the in-memory image.
  ASSERT_EQ(nembra_index_save(index.get(), again.c_str()), 0);
  EXPECT_EQ(test::read_file(first), test::read_file(again));
  EXPECT_EQ(test::read_file(first), test::image_of(record_of(index.get())));

  const owned_index loaded(nembra_index_load(first.c_str()));
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(nembra_index_len(loaded.get()), 30u);
  test::expect_same_contents(record_of(index.get()), record_of(loaded.get()));
  // Saving the loaded index must reproduce the first file exactly.
  ASSERT_EQ(nembra_index_save(loaded.get(), second.c_str()), 0);
  EXPECT_EQ(test::read_file(first), test::read_file(second));
  // Nothing but the saved files is left in the directory.
  EXPECT_EQ(directory.names(), (std::vector<std::string>{"again.nbx", "first.nbx", "second.nbx"}));
}

TEST_F(IndexFileOnDisk, ALoadedIndexSavesItsFileInCanonicalForm) {
  // A file with what a load accepts but a save never writes: a trained byte of 7, an
  // ef_construction below 32, removed slots out of order and repeated, metadata strings and
  // trailing bytes. Loading it and saving gives the file that the index itself saves.
  const owned_index index(quick_handle(55, 0));
  test::set_standardization(record_of(index.get()), 56);
  test::fill(record_of(index.get()), 6, 57);
  for (std::uint64_t id : {1000, 1003, 1004}) test::remove_id(record_of(index.get()), id);
  const bytes canonical = test::image_of(record_of(index.get()));
  const test::file_map map = test::map_of(canonical);
  // Offset 24 holds ef_construction; it is checked as 32 here before being lowered below.
  ASSERT_EQ(test::get<std::uint64_t>(canonical, 24), 32u);

  // The sections before the removed slots as they are, then a new tail.
  bytes unusual(canonical.begin(),
                canonical.begin() + static_cast<std::ptrdiff_t>(map.removed_slots));
  // A count followed by that many slot numbers, some out of order and one repeated.
  for (std::uint64_t value : {4, 4, 0, 3, 0}) {  // count 4: slots 4, 0, 3, 0
    unusual.resize(unusual.size() + 8);
    test::put<std::uint64_t>(unusual, unusual.size() - 8, value);
  }
  // The metadata strings follow the removed slots; the three 9s after them are the trailing bytes.
  unusual.insert(unusual.end(), {0, 0, 3, 0, 'a', 'b', 'c', 0, 0, 0, 0, 1, 0, 'z', 0, 0});
  unusual.insert(unusual.end(), {9, 9, 9});
  // Byte 45 is the trained byte and offset 24 is ef_construction; both are given values that a
  // save never writes.
  unusual[45] = 7;
  test::put<std::uint64_t>(unusual, 24, 5);

  const std::string path = directory.file("unusual.nbx");
  test::write_file(path, unusual);
  const owned_index loaded(nembra_index_load(path.c_str()));
  ASSERT_NE(loaded, nullptr);
  // The save replaces the very file that was loaded.
  ASSERT_EQ(nembra_index_save(loaded.get(), path.c_str()), 0);
  EXPECT_EQ(test::read_file(path), canonical);
}

TEST_F(IndexFileOnDisk, SaveReplacesALongerFileWhole) {
  const owned_index index(quick_handle(41, 3));
  const std::string path = directory.file("index.nbx");
  const bytes image = test::image_of(record_of(index.get()));
  // The old file is 5000 bytes longer than the new image, so any part of it left behind would show
  // as trailing 0xee bytes.
  test::write_file(path, bytes(image.size() + 5000, 0xee));
  ASSERT_EQ(nembra_index_save(index.get(), path.c_str()), 0);
  EXPECT_EQ(test::read_file(path), image);
  // No temporary file remains beside the saved one.
  EXPECT_EQ(directory.names(), std::vector<std::string>{"index.nbx"});
}

TEST_F(IndexFileOnDisk, RelativePathsAreTakenAgainstTheWorkingDirectory) {
  const owned_index index(quick_handle(44, 2));
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(directory.path());
  const int saved = nembra_index_save(index.get(), "plain.nbx");
  const owned_index loaded(nembra_index_load("plain.nbx"));
  // The working directory is restored before any check, so the tests that follow run where they
  // started.
  std::filesystem::current_path(before);
  EXPECT_EQ(saved, 0);
  EXPECT_NE(loaded, nullptr);
  EXPECT_EQ(directory.names(), std::vector<std::string>{"plain.nbx"});
}


}  // namespace
}  // namespace nembra
