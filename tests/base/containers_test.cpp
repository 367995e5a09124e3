// Growable lists, slices, bitsets and the u64 hash map: the growth and capacity rules that
// nembra_index_memory_bytes makes visible, and failure without change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>

#include "base/bitset.h"
#include "base/hash_map.h"
#include "base/list.h"
#include "fault_injection.h"

namespace nembra {
namespace {

using test::fault;

struct record148 {  // the size of a d256 vector record: slack 1
  std::uint8_t bytes[148];
};

TEST(GrowableList, CapacityFollowsTheGrowthRuleByElementSize) {
  struct step {
    std::uint64_t needed, f32_capacity, byte_capacity, record_capacity;
  };
  // needed + needed/2 + max(1, 128 / element size)
  const step steps[] = {{1, 33, 129, 2}, {34, 83, 129, 52}, {200, 332, 428, 301}};
  growable_list<float> f32;
  growable_list<std::int8_t> bytes;
  growable_list<record148> records;
  for (const step& s : steps) {
    ASSERT_EQ(f32.grow_to_hold(s.needed), error::none);
    ASSERT_EQ(bytes.grow_to_hold(s.needed), error::none);
    ASSERT_EQ(records.grow_to_hold(s.needed), error::none);
    EXPECT_EQ(f32.capacity(), s.f32_capacity);
    EXPECT_EQ(bytes.capacity(), s.byte_capacity);
    EXPECT_EQ(records.capacity(), s.record_capacity);
  }
  // A list with room is not touched.
  ASSERT_EQ(f32.grow_to_hold(10), error::none);
  EXPECT_EQ(f32.capacity(), 332u);
}

TEST(GrowableList, AppendsGrowOnlyWhenShortAndTruncateKeepsCapacity) {
  growable_list<float> list;
  for (int i = 0; i < 40; ++i) ASSERT_EQ(list.push_back(static_cast<float>(i)), error::none);
  EXPECT_EQ(list.length(), 40u);
  EXPECT_EQ(list.capacity(), 34u + 34 / 2 + 32);  // grew at 1 (to 33), then at 34
  EXPECT_EQ(list[39], 39.0f);
  list.truncate(5);
  EXPECT_EQ(list.length(), 5u);
  EXPECT_EQ(list.capacity(), 83u);
}

TEST(GrowableList, ExactReserveAndUnrepresentableSizes) {
  growable_list<float> list;
  ASSERT_EQ(list.reserve_exact(1000), error::none);
  EXPECT_EQ(list.capacity(), 1000u);
  ASSERT_EQ(list.reserve_exact(10), error::none);
  EXPECT_EQ(list.capacity(), 1000u);
  // The saturated capacity times the element size does not fit in 64 bits.
  EXPECT_EQ(list.grow_to_hold(UINT64_MAX / 2), error::out_of_memory);
  EXPECT_EQ(list.reserve_exact(UINT64_MAX), error::out_of_memory);
  EXPECT_EQ(list.capacity(), 1000u);
  float* first = nullptr;
  ASSERT_EQ(list.extend(3, first), error::none);
  EXPECT_EQ(list.extend(UINT64_MAX, first), error::out_of_memory);
  EXPECT_EQ(list.length(), 3u);
}

TEST(GrowableList, FailedGrowthLeavesContentsAndCapacity) {
  test::fault_scope faults;
  growable_list<std::uint64_t> list;
  ASSERT_EQ(list.push_back(7), error::none);
  const std::uint64_t capacity = list.capacity();
  for (std::uint64_t i = list.length(); i < capacity; ++i) {
    ASSERT_EQ(list.push_back(i), error::none);
  }
  test::fail_nth(fault::allocation, 1);
  EXPECT_EQ(list.push_back(99), error::out_of_memory);
  EXPECT_EQ(list.length(), capacity);
  EXPECT_EQ(list.capacity(), capacity);
  EXPECT_EQ(list[0], 7u);
}

TEST(FixedSlice, AllocatesLargeBlocksAndReleasesThem) {
  const std::int64_t before = test::live_blocks();
  {
    fixed_slice<float> matrix;
    ASSERT_EQ(matrix.allocate(3072 * 3072), error::none);
    matrix[3072 * 3072 - 1] = 1.0f;
    EXPECT_EQ(matrix.length(), 3072u * 3072u);
    EXPECT_EQ(test::live_blocks(), before + 1);
  }
  EXPECT_EQ(test::live_blocks(), before);
  fixed_slice<float> empty;
  ASSERT_EQ(empty.allocate(0), error::none);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.allocate(UINT64_MAX / 2), error::out_of_memory);
}

TEST(Bitset, ResizeKeepsBitsClearsNewOnesAndReadsBeyondAsClear) {
  bitset bits;
  EXPECT_FALSE(bits.contains(0));
  ASSERT_EQ(bits.resize(70), error::none);
  EXPECT_EQ(bits.word_count(), 2u);
  bits.set(3);
  bits.set(69);
  ASSERT_EQ(bits.resize(65), error::none);  // cuts bit 69 away
  ASSERT_EQ(bits.resize(130), error::none);
  EXPECT_TRUE(bits.contains(3));
  EXPECT_FALSE(bits.contains(69));
  EXPECT_FALSE(bits.contains(129));
  EXPECT_FALSE(bits.contains(5000));
  bits.clear_all();
  EXPECT_FALSE(bits.contains(3));
  ASSERT_EQ(bits.resize(0), error::none);
  EXPECT_EQ(bits.words(), nullptr);
  EXPECT_EQ(bits.word_count(), 0u);
}

TEST(HashMap, CapacityStartsAtEightAndDoublesAtEightyPercent) {
  u64_hash_map<std::uint64_t> map;
  EXPECT_EQ(map.capacity(), 0u);
  // entries -> capacity after the put: 8 holds 6, 16 holds 12, 32 holds 25.
  const std::uint64_t expected[][2] = {{1, 8}, {6, 8}, {7, 16}, {12, 16}, {13, 32}, {25, 32},
                                       {26, 64}};
  std::uint64_t added = 0;
  for (const auto& [entries, capacity] : expected) {
    while (added < entries) {
      ASSERT_EQ(map.put(added * 0x9e3779b97f4a7c15ull, added), error::none);
      ++added;
    }
    EXPECT_EQ(map.capacity(), capacity) << entries << " entries";
  }
}

TEST(HashMap, ReserveGivesThePowerOfTwoAboveAQuarterMore) {
  const std::uint64_t cases[][2] = {{1, 8}, {6, 8}, {7, 16}, {8, 16}, {12, 16}, {13, 32},
                                    {100, 128}, {1000, 2048}};
  for (const auto& [count, capacity] : cases) {
    u64_hash_map<std::uint32_t> map;
    ASSERT_EQ(map.reserve(count), error::none);
    EXPECT_EQ(map.capacity(), capacity) << count;
    EXPECT_GE(map.limit(), count);
  }
  u64_hash_map<std::uint32_t> untouched;
  ASSERT_EQ(untouched.reserve(0), error::none);
  EXPECT_EQ(untouched.capacity(), 0u);
}

TEST(HashMap, RandomPutsAndErasuresAgreeWithAModelAfterEveryStep) {
  // Each key set keeps the map near its 80% limit, so erasures land inside long probe runs,
  // where the backward shift must move later members of the run without losing any.
  struct key_set {
    const char* name;
    std::uint64_t count, stride;
  };
  const key_set sets[] = {{"5 small keys", 5, 1},
                          {"25 keys apart by 64", 25, 64},
                          {"100 keys apart by 2^32", 100, std::uint64_t{1} << 32},
                          {"400 keys", 400, 1}};
  for (const key_set& keys : sets) {
    SCOPED_TRACE(keys.name);
    std::mt19937_64 random(keys.count);
    u64_hash_map<std::uint64_t> map;
    std::map<std::uint64_t, std::uint64_t> model;
    std::uint64_t largest_capacity = 0;
    for (std::uint64_t step = 0; step < 3000; ++step) {
      const std::uint64_t key = random() % keys.count * keys.stride;
      if (random() % 3 == 0) {
        ASSERT_EQ(map.erase(key), model.erase(key) == 1) << "step " << step;
      } else {
        ASSERT_EQ(map.put(key, step), error::none);
        model[key] = step;
      }
      ASSERT_EQ(map.size(), model.size());
      for (std::uint64_t k = 0; k < keys.count; ++k) {
        const auto expected = model.find(k * keys.stride);
        const std::uint64_t* value = map.find(k * keys.stride);
        ASSERT_EQ(value != nullptr, expected != model.end()) << "step " << step << ", key " << k;
        if (value != nullptr) {
          ASSERT_EQ(*value, expected->second);
        }
      }
      largest_capacity = std::max(largest_capacity, map.capacity());
    }
    // The map never shrank, and it doubled only when more keys were live than the smaller map
    // could hold: erasures freed their places.
    EXPECT_EQ(largest_capacity, map.capacity());
    if (map.capacity() > 8) {
      EXPECT_LT(map.capacity() / 2 * 80 / 100, keys.count);
    }
  }
}

TEST(HashMap, PutReplacesWithoutGrowingAndFailedGrowthChangesNothing) {
  test::fault_scope faults;
  u64_hash_map<std::uint64_t> map;
  for (std::uint64_t k = 0; k < 6; ++k) ASSERT_EQ(map.put(k, k), error::none);
  ASSERT_TRUE(map.full());
  ASSERT_EQ(map.put(3, 33), error::none);  // a present key needs no room
  EXPECT_EQ(map.capacity(), 8u);
  test::fail_nth(fault::allocation, 1);
  EXPECT_EQ(map.put(100, 1), error::out_of_memory);
  EXPECT_EQ(map.capacity(), 8u);
  EXPECT_EQ(map.size(), 6u);
  EXPECT_EQ(*map.find(3), 33u);
  EXPECT_EQ(map.find(100), nullptr);
}

// Keys chosen to share one home slot under a hash that anyone can compute spread under a
// secret nobody outside knows, so that a caller cannot make a map's probe runs, and with them
// every addition and lookup, grow with its size. Two such key sets: ids on which the
// MurmurHash3 finaliser (an invertible mixer, the map's hash before it had a secret) agrees in
// its low 20 bits, found by running its inverse; and keys on which keyed_hash under
// fixed_hash_secret agrees in its low 11 bits, found by search. Under the fixed secret the
// second set piles up; under random secrets both spread as random keys do (about 0.8 probe
// steps per key at this load).
TEST(HashMap, KeysChosenToCollideSpreadUnderARandomSecret) {
  constexpr std::uint64_t count = 3000;
  auto inverse = [](std::uint64_t a) {  // of an odd a, modulo 2^64
    std::uint64_t x = a;
    for (int i = 0; i < 6; ++i) x *= 2 - a * x;
    return x;
  };
  auto murmur_inverse = [&](std::uint64_t h) {
    h ^= h >> 33;
    h *= inverse(0xc4ceb9fe1a85ec53ull);
    h ^= h >> 33;
    h *= inverse(0xff51afd7ed558ccdull);
    h ^= h >> 33;
    return h;
  };
  std::vector<std::uint64_t> murmur_colliding;
  for (std::uint64_t i = 1; i <= count; ++i) murmur_colliding.push_back(murmur_inverse(i << 20));
  std::vector<std::uint64_t> fixed_colliding;
  const std::uint64_t home = keyed_hash(0, fixed_hash_secret) & 2047;
  for (std::uint64_t key = 0; fixed_colliding.size() < count; ++key) {
    if ((keyed_hash(key, fixed_hash_secret) & 2047) == home) fixed_colliding.push_back(key);
  }

  auto displacement_per_key = [](const std::vector<std::uint64_t>& keys, hash_secret secret) {
    u64_hash_map<std::uint64_t> map;
    map.set_secret(secret);
    EXPECT_EQ(map.reserve(keys.size()), error::none);
    for (std::uint64_t i = 0; i < keys.size(); ++i) map.put_with_room(keys[i], i);
    for (std::uint64_t i = 0; i < keys.size(); ++i) EXPECT_EQ(*map.find(keys[i]), i);
    return static_cast<double>(map.total_displacement()) / static_cast<double>(keys.size());
  };
  EXPECT_GT(displacement_per_key(fixed_colliding, fixed_hash_secret), 100.0);
  std::mt19937_64 random(8);
  for (int trial = 0; trial < 4; ++trial) {
    const hash_secret secret{random(), random()};
    SCOPED_TRACE(testing::Message() << std::hex << secret.k0 << " " << secret.k1);
    EXPECT_LT(displacement_per_key(murmur_colliding, secret), 2.0);
    EXPECT_LT(displacement_per_key(fixed_colliding, secret), 2.0);
  }
}

// A map that takes a secret keeps it through growth, moves and release; its entries are found
// under it.
TEST(HashMap, TheSecretStaysWithTheMap) {
  u64_hash_map<std::uint64_t> map;
  EXPECT_EQ(map.secret(), fixed_hash_secret);
  map.set_secret({1, 2});
  const hash_secret kept{1 | std::uint64_t{1} << 63, 2 | std::uint64_t{1} << 63};
  EXPECT_EQ(map.secret(), kept);  // top bits set: no factor of the hash is ever 0
  for (std::uint64_t k = 0; k < 100; ++k) ASSERT_EQ(map.put(k << 32, k), error::none);
  u64_hash_map<std::uint64_t> moved(std::move(map));
  EXPECT_EQ(moved.secret(), kept);
  for (std::uint64_t k = 0; k < 100; ++k) ASSERT_EQ(*moved.find(k << 32), k);
  moved.release();
  EXPECT_EQ(moved.secret(), kept);
}

}  // namespace
}  // namespace nembra
