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
// among the header's.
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
}

// The longest image that loads with its header: two slots, trained, f32 vectors, 32 layers
// that each hold both slots with 32 neighbours apiece, both slots removed and two strings of
// 65535 bytes. Its matrices and vectors are zeros, which the file does not check.
bytes largest_image_for_its_header() {
  constexpr std::uint64_t slots = 2;
  bytes image(header_size);
  std::memcpy(image.data(), index_file_magic, 4);
  test::put<std::uint32_t>(image, header_dim_offset, dim);
  test::put<std::uint32_t>(image, header_max_degree_offset, max_degree);
  test::put<std::uint32_t>(image, header_routing_bits_offset, routing_bits);
  test::put<std::uint64_t>(image, header_slot_count_offset, slots);
  test::put<std::uint32_t>(image, header_layer_count_offset, max_level + 1);
  image[header_storage_kind_offset] = storage_f32;
  image[header_trained_flag_offset] = 1;
  image.resize(header_size + standardization_bytes + rotation_bytes + projection_bytes +
               slots * (file_record_size + 4 * dim));
  const auto append_u64 = [&image](std::uint64_t value) {
    image.resize(image.size() + 8);
    test::put(image, image.size() - 8, value);
  };
  for (std::uint64_t l = 0; l <= max_level; ++l) {
    append_u64(slots);
    for (std::uint64_t s = 0; s < slots; ++s) {
      append_u64(s);
      image.resize(image.size() + code_bytes + 4);
      test::put<std::uint32_t>(image, image.size() - 4, max_degree);
      for (std::uint64_t i = 0; i < max_degree; ++i) append_u64(i % slots);
    }
  }
  append_u64(slots);
  for (std::uint64_t s = 0; s < slots; ++s) append_u64(s);
  for (std::uint64_t s = 0; s < slots; ++s) {
    image.resize(image.size() + 2, 0xff);  // length 65535
    image.resize(image.size() + max_metadata_length, 's');
  }
  return image;
}

TEST(IndexFileHead, BoundsTheImageByTheLargestItsHeaderPermits) {
  const bytes largest = largest_image_for_its_header();
  EXPECT_EQ(parse_index_file(largest.data(), largest.size()).failure, error::none);
  std::uint64_t bound = 0;
  ASSERT_EQ(check_index_file_head(largest.data(), largest.size(), bound), error::none);
  EXPECT_EQ(bound, largest.size());
  // Whatever the file's length: the header alone decides.
  ASSERT_EQ(check_index_file_head(largest.data(), largest.size() << 10, bound), error::none);
  EXPECT_EQ(bound, largest.size());

  bytes other_magic = largest;
  other_magic[0] = 'X';
  EXPECT_EQ(check_index_file_head(other_magic.data(), largest.size(), bound), error::bad_magic);
  EXPECT_EQ(check_index_file_head(largest.data(), 3, bound), error::file_truncated);
}

// A load takes the file's length once and reads into one buffer of min(that length, the largest
// image its header permits) bytes: bytes beyond are neither read nor held, however many; a file
// whose header claims as many slots as its length can hold is refused holding little more than
// its own length; and a file that ends before the length it had when opened is cut. Counted
// through the platform seam: the bytes read, the largest block and all the bytes asked for.
TEST_F(IndexFileFaults, ALoadReadsAndHoldsNoMoreThanItsHeaderPermits) {
  constexpr std::uint64_t tail = std::uint64_t{64} << 20;  // sparse where the system allows
  // 12 slots on 3 layers leave their header less than a MiB of room beyond the image.
  constexpr std::uint64_t header_room = std::uint64_t{1} << 20;
  const bytes largest = largest_image_for_its_header();
  const std::uint64_t long_length = image.size() + tail;
  bytes claiming(image.begin(), image.begin() + header_size);
  test::put<std::uint64_t>(claiming, header_slot_count_offset,
                           (long_length - header_size) / smallest_slot_bytes(storage_int8));
  test::put<std::uint64_t>(claiming, header_entry_point_offset, 0);
  test::put<std::uint32_t>(claiming, header_layer_count_offset, 1);
  claiming[header_trained_flag_offset] = 0;
  struct load_case {
    const char* name;
    const bytes& start;      // the file's first bytes
    std::uint64_t length;    // the file's length, zeros after `start`
    std::int64_t misstated;  // what file_length adds to the length
    bool loads;
    std::uint64_t most_read;  // bytes the load may read, and its largest block
  };
  const load_case cases[] = {
      {"a valid file and a long tail", image, long_length, 0, true, image.size() + header_room},
      {"the largest image its header permits and a long tail", largest, largest.size() + tail, 0,
       true, largest.size()},
      {"a header claiming every slot the length can hold", claiming, long_length, 0, false,
       long_length},
      {"a file that ends before its length said", image, image.size(), 1, false, image.size() + 1},
      {"a file that ends before its length said, beyond the bytes a load reads", image,
       long_length, 1, true, image.size() + header_room},
      {"a file that grew after its length was taken", image, long_length,
       -static_cast<std::int64_t>(tail), true, image.size()},
  };
  const std::int64_t blocks = test::live_blocks();
  for (const load_case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(path, c.start);
    std::filesystem::resize_file(path, c.length);
    test::clear_faults();  // the tallies count from here
    test::misstate_file_length(c.misstated);
    nembra_index* loaded = nembra_index_load(path.c_str());
    EXPECT_EQ(loaded != nullptr, c.loads);
    EXPECT_LE(test::bytes_read(), c.most_read);
    EXPECT_LE(test::largest_block_asked(), c.most_read);
    if (loaded == nullptr) {
      EXPECT_LE(test::bytes_asked_to_allocate(), c.length + c.length * 15 / 100);
    } else if (&c.start == &image) {
      test::expect_same_contents(record_of(handle), record_of(loaded));
    }
    nembra_index_destroy(loaded);
    EXPECT_EQ(test::live_blocks(), blocks);
  }
}

}  // namespace
}  // namespace nembra
