#include "index/removal.h"

namespace nembra {

removal index_remove(index_record& index, std::uint64_t id) {
  const std::uint64_t* found = index.id_map.find(id);
  if (found == nullptr) return removal::not_live;
  const std::uint64_t slot = *found;
  // Sized to every slot of the moment, so removals of older slots need no further growth.
  if (slot >= index.deleted_slots.bit_length() &&
      index.deleted_slots.resize(index.slot_count()) != error::none) {
    return removal::out_of_memory;
  }
  index.id_map.erase(id);
  index.deleted_slots.set(slot);
  index.live_count -= 1;
  return removal::removed;
}

}  // namespace nembra
