// Removal: ids that are not live, re-added ids, the sizing of deleted_slots, the memory count,
// and running out of memory while deleted_slots grows.
#include "index/removal.h"

#include <gtest/gtest.h>

#include <random>

#include "api/handles.h"
#include "fault_injection.h"
#include "index_fixtures.h"

namespace nembra {
namespace {

using test::fault;

class Removal : public ::testing::Test {
 protected:
  void add(std::uint64_t id) {
    ASSERT_EQ(nembra_index_add(handle.get(), id, test::gaussian_vector(random).data()),
              nembra_status_ok);
  }
  std::int32_t remove(std::uint64_t id) { return nembra_index_remove(handle.get(), id); }
  const index_record& index() const { return record_of(handle.get()); }
  std::uint64_t memory() const { return nembra_index_memory_bytes(handle.get()); }

  test::owned_index handle = test::new_index();
  std::mt19937_64 random{17};
};

// One index through the edge cases in turn; the memory count never drops on the way.
TEST_F(Removal, IdsComeAndGoWhileSlotsStay) {
  // A new index has no live id.
  std::uint64_t bytes = memory();
  EXPECT_EQ(remove(5), nembra_status_failed);
  EXPECT_EQ(index().deleted_slots.bit_length(), 0u);
  EXPECT_EQ(memory(), bytes);

  for (std::uint64_t id : {10, 11, 12}) add(id);  // slots 0, 1, 2
  bytes = memory();

  // The first removal sizes the bitset to the slot count of that moment.
  EXPECT_EQ(remove(11), nembra_status_ok);
  EXPECT_EQ(nembra_index_len(handle.get()), 2u);
  EXPECT_EQ(index().deleted_slots.bit_length(), 3u);
  EXPECT_TRUE(index().deleted_slots.contains(1));
  EXPECT_EQ(index().id_map.find(11), nullptr);
  EXPECT_EQ(memory(), bytes + 8);
  bytes = memory();

  // Removing it again fails and changes nothing.
  const test::index_snapshot once_removed = test::snapshot_of(index());
  EXPECT_EQ(remove(11), nembra_status_failed);
  EXPECT_TRUE(test::snapshot_of(index()) == once_removed);
  EXPECT_EQ(memory(), bytes);

  // Added again, the id takes a new slot; the old slot stays deleted with its record and node.
  add(11);
  EXPECT_EQ(*index().id_map.find(11), 3u);
  EXPECT_TRUE(index().deleted_slots.contains(1));
  EXPECT_FALSE(index().deleted_slots.contains(3));  // beyond the bitset: not deleted
  EXPECT_EQ(index().records[1].id, 11u);
  EXPECT_EQ(index().graph.node_count, 4u);
  EXPECT_EQ(nembra_index_len(handle.get()), 3u);

  for (std::uint64_t id = 100; id < 170; ++id) add(id);  // slots 4 .. 73
  bytes = memory();

  // An older slot needs no growth; a slot beyond the bitset grows it to the new slot count.
  EXPECT_EQ(remove(10), nembra_status_ok);
  EXPECT_EQ(index().deleted_slots.bit_length(), 3u);
  EXPECT_EQ(memory(), bytes);
  EXPECT_EQ(remove(11), nembra_status_ok);
  EXPECT_EQ(index().deleted_slots.bit_length(), 74u);
  EXPECT_EQ(memory(), bytes + 8);  // a second word
  for (std::uint64_t slot = 0; slot < 74; ++slot) {
    EXPECT_EQ(index().deleted_slots.contains(slot), slot == 0 || slot == 1 || slot == 3) << slot;
  }
  EXPECT_EQ(nembra_index_len(handle.get()), 71u);
  EXPECT_EQ(index().slot_count(), 74u);
}

// The first growth of deleted_slots and a later one that reallocates its words each fail
// once: the id stays live and the next attempt removes it. A removal that needs no growth
// allocates nothing. Id n has slot n here.
TEST_F(Removal, OutOfMemoryWhileGrowingDeletedSlotsKeepsTheIdLiveAndRemovable) {
  test::fault_scope faults;
  struct removal_case {
    std::uint64_t slots;  // added before the removal
    std::uint64_t id;
    std::uint64_t allocations;
    std::uint64_t bit_length;  // afterwards
  };
  const removal_case cases[] = {
      {70, 3, 1, 70},     // from no words to two
      {70, 4, 0, 70},     // below the bit length
      {140, 130, 1, 140}, // from two words to three
  };
  for (const removal_case& c : cases) {
    SCOPED_TRACE(c.id);
    while (index().slot_count() < c.slots) add(index().slot_count());
    const test::index_snapshot before = test::snapshot_of(index());
    const std::uint64_t bytes = memory();
    std::int32_t status = 0;
    const std::uint64_t attempts = test::for_each_failure_point(
        fault::allocation, [&] { status = remove(c.id); },
        [&](std::uint64_t, bool failed) {
          if (!failed) return;
          EXPECT_EQ(status, nembra_status_failed);
          EXPECT_TRUE(test::snapshot_of(index()) == before);
          EXPECT_EQ(memory(), bytes);
          EXPECT_NE(index().id_map.find(c.id), nullptr);
        });
    EXPECT_EQ(attempts, c.allocations + 1);
    EXPECT_EQ(status, nembra_status_ok);
    EXPECT_EQ(index().id_map.find(c.id), nullptr);
    EXPECT_TRUE(index().deleted_slots.contains(c.id));
    EXPECT_EQ(index().deleted_slots.bit_length(), c.bit_length);
  }
  EXPECT_EQ(nembra_index_len(handle.get()), 137u);
}

}  // namespace
}  // namespace nembra
