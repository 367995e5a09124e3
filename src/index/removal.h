// Removing a live id. The slot keeps its record, stored copy and graph node; it is only marked
// in deleted_slots, which the searches consult when they score candidates.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "index/index_record.h"

namespace nembra {

// Removes `id`: its id_map entry goes, its slot's bit in deleted_slots is set (the bitset first
// grows to slot_count bits when the slot lies beyond it) and live_count drops by one. The slot
// is never reused; the id may be added again under a new slot. Fails with id_not_live when the
// id was never added or was removed already, and with out_of_memory when deleted_slots cannot
// grow (the id stays live); either way nothing changes.
error index_remove(index_record& index, std::uint64_t id);

}  // namespace nembra
