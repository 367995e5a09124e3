// The raw-vector store: the full copies of the rotated vectors that exact scoring reads, by
// storage kind (f32 values, or int8 values with one f32 scale per slot).
#pragma once

#include "base/error.h"
#include "index/index_record.h"

namespace nembra {

// The int8 forms of `count` values (a multiple of 4) with `scale`, four at a time: each value
// / scale in f32, rounded to the nearest integer with halves away from zero, clamped to
// -127..127; NaN gives 0. The tests hold it equal to that rule written out for one value
// (reference/int8_value_reference.h).
void int8_values(const float* values, std::uint64_t count, float scale, std::int8_t* out);

// Appends the int8 form of one rotated vector of `dim` values: its scale to `int8_scales`,
// then its `dim` values to `int8_vectors`. scale = max(largest |value| (NaN passed over),
// f32(1e-20)) / 127 in f32; each value is value / scale rounded to the nearest integer, halves
// away from zero, NaN storing 0. Every stored value lies in -127..127. An infinite value makes
// the scale infinite and every stored value 0.
// Fails with out_of_memory; then both lists are back at their former lengths.
error quantize_int8(index_record& index, const float* rotated);

// The lengths of the store's three lists at one moment, so that an addition that fails after
// storing its vector can take the copy back.
struct store_lengths {
  std::uint64_t f32_values;
  std::uint64_t int8_values;
  std::uint64_t int8_scales;
};

store_lengths store_lengths_of(const index_record& index);

// Appends the copy of one rotated vector of `dim` values that the index's storage kind keeps:
// nothing for storage_none, the values for storage_f32, quantize_int8 for storage_int8.
// Fails with out_of_memory; then the store is as it was.
error append_to_store(index_record& index, const float* rotated);

// Cuts the store's lists back to `lengths`, taken before a later append (capacities stay).
void truncate_store(index_record& index, const store_lengths& lengths);

// Asks for the stored copy of `slot` (and its scale), so that an exact score read soon after
// finds it near. Reads nothing; any slot is accepted.
void prefetch_stored_vector(const index_record& index, std::uint64_t slot);

// True when the store of the index's kind holds a copy of every slot: the kind is not
// storage_none and its value list holds exactly slot_count * dim values (the scales are not
// consulted). Exact scoring may read any slot only while this holds.
bool store_is_complete(const index_record& index);

}  // namespace nembra
