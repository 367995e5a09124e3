/*
 * Adds one vector to an index. index_add rejects a live id, rotates the vector into
 * rotated_scratch and hands it to insert_rotated_vector, which encodes the record, opens the next
 * slot, computes the routing code, draws a level and lets complete_addition link the graph node.
 * open_next_slot and withdraw_slot keep the records and the vector store the same length, so a
 * failed step leaves both as before.
 */
#include "index/insertion.h"

#include <cmath>

#include "graph/graph_insert.h"
#include "index/encoder.h"
#include "index/rotation.h"
#include "index/routing_code_compute.h"

namespace nembra {

std::uint64_t draw_node_level(xoshiro256pp& level_rng) {
  // Worked: u = 0.5 gives ln 0.5 * -0.2885 = 0.2, level 0; u = 0.99 gives ln 0.01 * -0.2885 =
  // 1.33, level 1.
  const double u = draw_unit_f64(level_rng);
  // 1 - u lies in [2^-53, 1], so v lies in [0, 10.6] (-0 for u = 0) and converts exactly.
  const double v = std::log(1.0 - u) * -level_multiplier;
  const std::uint64_t level = static_cast<std::uint64_t>(v);
  return level < max_level ? level : max_level;
}

vector_record encode_for_index(const index_record& index, std::uint64_t id, const float* rotated) {
  const bool trained = index.trained_flag != 0;
  return encode_vector_record(id, rotated, trained ? index.dim_mean.data() : nullptr,
                              trained ? index.dim_std.data() : nullptr);
}

error open_next_slot(index_record& index, const vector_record& record, const float* rotated,
                     open_slot& opened) {
  const std::uint64_t slot = index.slot_count();
  // Tested before anything is appended, so this failure changes nothing.
  if (slot >= slot_limit) return error::out_of_memory;
  if (error e = index.records.push_back(record); e != error::none) return e;
  // Taken before the store append, so withdraw_slot can truncate the store back to exactly these
  // lengths.
  const store_lengths stored = store_lengths_of(index);
  if (error e = append_to_store(index, rotated); e != error::none) {
    // The record appended just above is dropped again, keeping records and store in step.
    index.records.truncate(slot);
    return e;
  }
  opened = {slot, stored};
  return error::none;
}

void withdraw_slot(index_record& index, const open_slot& opened) {
  truncate_store(index, opened.stored);
  index.records.truncate(opened.slot);
}

error insert_rotated_vector(index_record& index, std::uint64_t id, const float* rotated) {
  open_slot opened;
  if (error e = open_next_slot(index, encode_for_index(index, id, rotated), rotated, opened);
      e != error::none) {
    return e;
  }
  const routing_code code =
      compute_routing_code(index.projection.data(), rotated, index.projection_scratch.data());
  // Drawn only once the slot is open, so a failed open leaves level_rng untouched.
  const std::uint64_t level = draw_node_level(index.graph.level_rng);
  return complete_addition(index, id, opened,
                           [&] { return graph_insert(index.graph, opened.slot, code, level); });
}

error index_add(index_record& index, std::uint64_t id, const float* vector) {
  // Checked before the rotation, so a duplicate leaves even rotated_scratch as it was.
  if (index.id_map.find(id) != nullptr) return error::duplicate_id;
  rotate_vector(index, vector, index.rotated_scratch.data());
  return insert_rotated_vector(index, id, index.rotated_scratch.data());
}

}  // namespace nembra
