// One index file format on Linux and Windows. Each build writes the files of a few fixed calls
// into the directory that NEMBRA_FILE_EXCHANGE_OUT names (CTest sets it to the build's
// file-exchange/). When NEMBRA_FILE_EXCHANGE_IN names the file-exchange/ of a build of the same
// deliverable for the other system, the build also loads every file written there, saves it back
// and must get the same bytes, and must have written the very same bytes itself from the same
// seed and calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "api/handles.h"
#include "base/random.h"
#include "index_file_fixtures.h"
#include "index_fixtures.h"
#include "nembra.h"

namespace nembra {
namespace {

using test::bytes;
using test::owned_index;

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// `count` vectors of exact binary fractions in [-2, 2) taken from the bits of a SplitMix64
// stream: made without any library function, so alike on every system.
std::vector<float> exchange_vectors(std::uint64_t count, std::uint64_t seed) {
  splitmix64 stream{seed};
  std::vector<float> vectors(count * dim);
  for (float& value : vectors) {
    const auto bits = static_cast<std::int32_t>(stream.next() >> 41);  // 23 bits
    value = static_cast<float>(bits - (1 << 22)) / static_cast<float>(1 << 21);
  }
  return vectors;
}

std::vector<std::uint64_t> ids_from(std::uint64_t first, std::uint64_t count) {
  std::vector<std::uint64_t> ids(count);
  for (std::uint64_t i = 0; i < count; ++i) ids[i] = first + i;
  return ids;
}

// Through the C interface only: a batch on three threads, single additions and removals.
owned_index index_of_calls() {
  owned_index index = test::new_index();
  const std::vector<float> vectors = exchange_vectors(160, 12);
  const std::vector<std::uint64_t> ids = ids_from(1, 160);
  EXPECT_EQ(nembra_index_add_batch(index.get(), ids.data(), vectors.data(), 120, 3), 0);
  for (std::uint64_t i = 120; i < 160; ++i) {
    EXPECT_EQ(nembra_index_add(index.get(), ids[i], &vectors[i * dim]), 0);
  }
  for (std::uint64_t id : {7, 77, 150}) EXPECT_EQ(nembra_index_remove(index.get(), id), 0);
  return index;
}

// What no call of the interface makes but a file may hold: standardisation statistics and an
// f32 store.
owned_index index_with_statistics() {
  owned_index index = test::new_index();
  index_record& record = record_of(index.get());
  test::set_standardization(record, 13);
  record.storage_kind = storage_f32;
  const std::vector<float> vectors = exchange_vectors(40, 14);
  const std::vector<std::uint64_t> ids = ids_from(1000, 40);
  EXPECT_EQ(nembra_index_add_batch(index.get(), ids.data(), vectors.data(), 40, 1), 0);
  EXPECT_EQ(nembra_index_remove(index.get(), 1003), 0);
  return index;
}

struct exchange_case {
  const char* name;
  owned_index (*make)();
};

constexpr exchange_case exchange_cases[] = {
    {"calls", index_of_calls},
    {"statistics", index_with_statistics},
};

// The file of a case in an exchange directory; the dimension tells the deliverables apart.
std::string exchange_file(const std::string& directory, const exchange_case& c) {
  return directory + "/d" + std::to_string(dim) + "-" + c.name + ".nbx";
}

TEST(IndexFileAcrossSystems, WritesTheFilesOfFixedCalls) {
  const std::string out = environment("NEMBRA_FILE_EXCHANGE_OUT");
  if (out.empty()) GTEST_SKIP() << "NEMBRA_FILE_EXCHANGE_OUT is not set";
  std::filesystem::create_directories(out);
  for (const exchange_case& c : exchange_cases) {
    SCOPED_TRACE(c.name);
    const owned_index index = c.make();
    const std::string path = exchange_file(out, c);
    ASSERT_EQ(nembra_index_save(index.get(), path.c_str()), 0);
    EXPECT_EQ(test::read_file(path), test::image_of(record_of(index.get())));
  }
}

TEST(IndexFileAcrossSystems, LoadsTheOtherSystemsFilesAndWritesTheSameBytes) {
  const std::string in = environment("NEMBRA_FILE_EXCHANGE_IN");
  if (in.empty()) GTEST_SKIP() << "NEMBRA_FILE_EXCHANGE_IN is not set";
  test::scratch_directory directory;
  for (const exchange_case& c : exchange_cases) {
    SCOPED_TRACE(c.name);
    const std::string theirs = exchange_file(in, c);
    ASSERT_TRUE(std::filesystem::is_regular_file(theirs)) << theirs << " is missing";
    const bytes image = test::read_file(theirs);
    const owned_index loaded(nembra_index_load(theirs.c_str()));
    ASSERT_NE(loaded, nullptr);
    const std::string again = directory.file("again.nbx");
    ASSERT_EQ(nembra_index_save(loaded.get(), again.c_str()), 0);
    EXPECT_TRUE(test::read_file(again) == image) << "a loaded file saves other bytes";
    // The same seed and calls make the same file here.
    const owned_index ours = c.make();
    EXPECT_TRUE(test::image_of(record_of(ours.get())) == image)
        << "the same calls make other bytes here";
  }
}

}  // namespace
}  // namespace nembra
