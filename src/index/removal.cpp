#include "index/removal.h"

namespace nembra {

error index_remove(index_record& index, std::uint64_t id) {
  const std::uint64_t* found = index.id_map.find(id);
  if (found == nullptr) return error::id_not_live;
  const std::uint64_t slot = *found;
  // Sized to every slot of the moment, so removals of older slots need no further growth.
  if (slot >= index.deleted_slots.bit_length()) {
    if (error e = index.deleted_slots.resize(index.slot_count()); e != error::none) return e;
  }
  index.id_map.erase(id);
  index.deleted_slots.set(slot);
  index.live_count -= 1;
  return error::none;
}

}  // namespace nembra
