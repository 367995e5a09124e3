// Saves and loads that fail at each allocation and each file step: -1 or null, nothing leaked,
// the file that was at the path left as it was, no temporary file left behind; and writes
// that the platform accepts only in part.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/handles.h"
#include "fault_injection.h"
#include "index_file_fixtures.h"
#include "nembra.h"
#include "persist/index_file_format.h"
#include "persist/index_parse.h"

namespace nembra {
namespace {

using test::bytes;
using test::fault;

class IndexFileFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = allocate_index_handle();
    test::make_quick_index(record_of(handle), 50);
    test::fill(record_of(handle), 12, 51, {0, 1, 0, 0, 0, 2});
    test::remove_id(record_of(handle), 1003);
    image = test::image_of(record_of(handle));
    test::write_file(path, old_file);
  }
  void TearDown() override { nembra_index_destroy(handle); }

  // The save failed as a whole: the old file is untouched and alone in the directory.
  void expect_old_file_alone(const std::string& context) {
    EXPECT_EQ(test::read_file(path), old_file) << context;
    EXPECT_EQ(directory.names(), std::vector<std::string>{"index.nbx"}) << context;
  }

  test::scratch_directory directory;
  const std::string path = directory.file("index.nbx");
  const bytes old_file = bytes(3000, 0x5a);
  nembra_index* handle = nullptr;
  bytes image;
  test::fault_scope faults;
};

TEST_F(IndexFileFaults, SaveOutOfMemoryAtEachAllocation) {
  const std::int64_t blocks = test::live_blocks();
  test::for_each_failure_point(
      fault::allocation, [&] { (void)nembra_index_save(handle, path.c_str()); },
      [&](std::uint64_t n, bool fired) {
        const std::string context = "allocation " + std::to_string(n);
        EXPECT_EQ(test::live_blocks(), blocks) << context;
        if (fired) {
          expect_old_file_alone(context);
        } else {
          EXPECT_EQ(test::read_file(path), image) << context;
        }
      });
}

TEST_F(IndexFileFaults, SaveFailingAtEachWriteLeavesTheOldFile) {
  // Writes of at most a seventh of the image, so that a failure can come part-way.
  const std::uint64_t piece = image.size() / 7 + 1;
  std::uint64_t writes = 0;
  const std::uint64_t attempts = test::for_each_failure_point(
      fault::file_write,
      [&] {
        test::limit_write_size(piece);
        const int status = nembra_index_save(handle, path.c_str());
        writes = test::calls(fault::file_write);
        EXPECT_EQ(status, test::fired(fault::file_write) ? -1 : 0);
      },
      [&](std::uint64_t n, bool fired) {
        if (fired) expect_old_file_alone("write " + std::to_string(n));
      });
  EXPECT_EQ(writes, 7u);  // the last attempt wrote the image in its seven pieces
  EXPECT_EQ(attempts, 8u);
  EXPECT_EQ(test::read_file(path), image);
}

TEST_F(IndexFileFaults, SaveFailingToCreateFlushOrRenameLeavesTheOldFile) {
  for (fault kind : {fault::file_open, fault::file_flush, fault::file_rename}) {
    SCOPED_TRACE(static_cast<int>(kind));
    test::fail_nth(kind, 1);
    EXPECT_EQ(nembra_index_save(handle, path.c_str()), -1);
    EXPECT_TRUE(test::fired(kind));
    expect_old_file_alone("first call failing");
    test::clear_faults();
  }
}

TEST_F(IndexFileFaults, PartialWritesAreContinuedToTheLastByte) {
  for (std::uint64_t limit : {1000u, 4093u, 100000u}) {
    test::limit_write_size(limit);
    ASSERT_EQ(nembra_index_save(handle, path.c_str()), 0) << limit;
    EXPECT_EQ(test::read_file(path), image) << limit;
    EXPECT_EQ(test::calls(fault::file_write), (image.size() + limit - 1) / limit) << limit;
    test::clear_faults();
  }
}

TEST_F(IndexFileFaults, LoadOutOfMemoryAtEachAllocation) {
  test::write_file(path, image);
  const std::int64_t blocks = test::live_blocks();
  std::uint64_t loads = 0;
  test::for_each_failure_point(
      fault::allocation,
      [&] {
        nembra_index* loaded = nembra_index_load(path.c_str());
        EXPECT_EQ(loaded == nullptr, test::fired(fault::allocation));
        if (loaded != nullptr) {
          ++loads;
          test::expect_same_contents(record_of(handle), record_of(loaded));
        }
        nembra_index_destroy(loaded);
      },
      [&](std::uint64_t n, bool) {
        EXPECT_EQ(test::live_blocks(), blocks) << "allocation " << n;
      });
  EXPECT_EQ(loads, 1u);
}

TEST_F(IndexFileFaults, LoadFailingToOpenOrReadGivesNull) {
  test::write_file(path, image);
  const std::int64_t blocks = test::live_blocks();
  test::fail_nth(fault::file_open, 1);
  EXPECT_EQ(nembra_index_load(path.c_str()), nullptr);
  // The image takes several reads; each may fail.
  const std::uint64_t attempts = test::for_each_failure_point(
      fault::file_read,
      [&] {
        nembra_index* loaded = nembra_index_load(path.c_str());
        EXPECT_EQ(loaded == nullptr, test::fired(fault::file_read));
        nembra_index_destroy(loaded);
      },
      [&](std::uint64_t n, bool) { EXPECT_EQ(test::live_blocks(), blocks) << "read " << n; });
  EXPECT_GT(attempts, 2u);
}

// A file that its header refuses is read no further than the header and its length, however
// long it is; a long file that was no index file at all was once read whole into memory (4 GiB,
// tens of seconds) before its magic was looked at. The tests against the file's length count
// among the header's. A file that passes them is read to its end, and its trailing bytes are
// ignored.
TEST_F(IndexFileFaults, AFileItsHeaderRefusesIsNotReadPastTheHeader) {
  constexpr std::uint64_t long_length = std::uint64_t{64} << 20;  // sparse: no disk to speak of
  struct refused_case {
    const char* name;
    std::function<void(bytes&)> patch;
  };
  const std::uint64_t slots = record_of(handle).slot_count();
  const refused_case cases[] = {
      {"another magic", [](bytes& b) { b[3] = '4'; }},
      {"another dim", [](bytes& b) { test::put<std::uint32_t>(b, header_dim_offset, dim + 64); }},
      {"another max_degree",
       [](bytes& b) { test::put<std::uint32_t>(b, header_max_degree_offset, 33); }},
      {"another routing_bits",
       [](bytes& b) {
         test::put<std::uint32_t>(b, header_routing_bits_offset, routing_bits + 64);
       }},
      {"storage_kind 3", [](bytes& b) { b[header_storage_kind_offset] = 3; }},
      {"more slots than the file's length holds",
       [](bytes& b) {
         test::put<std::uint64_t>(b, header_slot_count_offset, std::uint64_t{1} << 31);
       }},
      {"entry_point not below slot_count",
       [&](bytes& b) { test::put<std::uint64_t>(b, header_entry_point_offset, slots); }},
  };
  const std::int64_t blocks = test::live_blocks();
  for (const refused_case& c : cases) {
    SCOPED_TRACE(c.name);
    bytes patched = image;
    c.patch(patched);
    test::write_file(path, patched);
    std::filesystem::resize_file(path, long_length);
    test::fail_nth(fault::file_read, 0);  // counts from here
    EXPECT_EQ(nembra_index_load(path.c_str()), nullptr);
    EXPECT_EQ(test::calls(fault::file_read), 2u);  // the length, then the header in one read
    EXPECT_EQ(test::live_blocks(), blocks);
  }

  test::write_file(path, image);
  std::filesystem::resize_file(path, long_length);
  test::fail_nth(fault::file_read, 0);
  nembra_index* loaded = nembra_index_load(path.c_str());
  ASSERT_NE(loaded, nullptr);
  EXPECT_GT(test::calls(fault::file_read), 3u);
  test::expect_same_contents(record_of(handle), record_of(loaded));
  nembra_index_destroy(loaded);
}

// The head test decides only from a whole header: a head cut short (the file changed while it
// was read) is left to the parse of all the bytes.
TEST(IndexFileHead, DecidesOnlyFromAWholeHeader) {
  bytes head(header_size, 0);
  std::memcpy(head.data(), "HVK9", 4);
  EXPECT_EQ(check_index_file_head(head.data(), header_size, 1000), error::bad_magic);
  EXPECT_EQ(check_index_file_head(head.data(), 3, 1000), error::none);
  EXPECT_EQ(check_index_file_head(head.data(), 3, 3), error::file_truncated);
}

}  // namespace
}  // namespace nembra
