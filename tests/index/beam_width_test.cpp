// Insertion beam widths far beyond the index: an ef_construction of 2^30 and more, from creation
// or from a file's header, works, sizes the insertion's beam buffer by what its searches can
// reach, and builds exactly what a width that covers the whole index builds. Such widths once
// sized every insertion's beam buffer by the width itself: 16 GiB at 2^30, and from about 2^36
// on every addition failed.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "api/handles.h"
#include "index_file_fixtures.h"
#include "index_fixtures.h"
#include "nembra.h"
#include "persist/index_file_format.h"

namespace nembra {
namespace {

constexpr std::uint64_t single_count = 150;
constexpr std::uint64_t batch_count = 150;
// Wider than the index ever grows here, and a width every build could always size.
constexpr std::uint64_t covering_width = 4096;

const std::uint64_t wide_widths[] = {std::uint64_t{1} << 30, std::uint64_t{1} << 40, UINT64_MAX};

// What an index holds that its insertion width must not change; the width itself aside.
test::index_snapshot contents_of(const nembra_index* handle) {
  test::index_snapshot snapshot = test::snapshot_of(record_of(handle));
  snapshot.graph.ef_construction = 0;
  return snapshot;
}

// Adds the vectors one by one, then in one batch on three threads.
void add_all(nembra_index* handle, const std::vector<float>& vectors) {
  for (std::uint64_t i = 0; i < single_count; ++i) {
    ASSERT_EQ(nembra_index_add(handle, i, &vectors[i * dim]), nembra_status_ok);
  }
  std::vector<std::uint64_t> ids(batch_count);
  for (std::uint64_t i = 0; i < batch_count; ++i) ids[i] = single_count + i;
  ASSERT_EQ(nembra_index_add_batch(handle, ids.data(), &vectors[single_count * dim], batch_count,
                                   3),
            nembra_status_ok);
}

// An index with `width` as its insertion width, made by creation (the argument is stored as
// given) or by loading a file whose header carries it.
test::owned_index index_of_width(std::uint64_t width, bool loaded,
                                 const test::scratch_directory& directory) {
  test::owned_index handle = test::new_index();
  if (!loaded) {
    record_of(handle.get()).graph.ef_construction = width;
    return handle;
  }
  const std::string path = directory.file("width");
  EXPECT_EQ(nembra_index_save(handle.get(), path.c_str()), nembra_status_ok);
  test::bytes image = test::read_file(path);
  test::put(image, header_ef_construction_offset, width);
  test::write_file(path, image);
  return test::owned_index(nembra_index_load(path.c_str()));
}

TEST(WideBeams, InsertionWidthsBeyondTheIndexBuildWhatACoveringWidthBuilds) {
  std::mt19937_64 random(77);
  std::vector<float> vectors;
  for (std::uint64_t i = 0; i < single_count + batch_count; ++i) {
    const std::vector<float> vector = test::gaussian_vector(random);
    vectors.insert(vectors.end(), vector.begin(), vector.end());
  }
  const test::scratch_directory directory;
  for (const bool loaded : {false, true}) {
    SCOPED_TRACE(loaded ? "loaded" : "created");
    test::owned_index reference = index_of_width(covering_width, loaded, directory);
    ASSERT_NE(reference, nullptr);
    add_all(reference.get(), vectors);
    const test::index_snapshot expected = contents_of(reference.get());
    for (const std::uint64_t width : wide_widths) {
      SCOPED_TRACE(testing::Message() << "width " << width);
      test::owned_index handle = index_of_width(width, loaded, directory);
      ASSERT_NE(handle, nullptr);
      EXPECT_EQ(record_of(handle.get()).graph.ef_construction, width);
      add_all(handle.get(), vectors);
      EXPECT_TRUE(contents_of(handle.get()) == expected);
      // The beam buffer of an insertion never needs more than the slots it can reach.
      EXPECT_EQ(record_of(handle.get()).graph.insert_scratch.beam_buffer.length(),
                beam_entries(single_count + batch_count, width));
      EXPECT_LT(nembra_index_memory_bytes(handle.get()),
                nembra_index_memory_bytes(reference.get()) + (std::uint64_t{1} << 20));
    }
  }
}

}  // namespace
}  // namespace nembra
