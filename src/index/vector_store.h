// The raw-vector store: the full copies of the rotated vectors that exact scoring reads, by
// storage kind (f32 values, or int8 values with one f32 scale per slot).
#pragma once

#include "base/error.h"
#include "index/index_record.h"

namespace nembra {

// Appends the int8 form of one rotated vector of `dim` values: its scale to `int8_scales`,
// then its `dim` values to `int8_vectors`. scale = max(largest |value| (NaN passed over),
// f32(1e-20)) / 127 in f32; each value is value / scale rounded to the nearest integer, halves
// away from zero, NaN storing 0. Every stored value lies in -127..127. An infinite value makes
// the scale infinite and every stored value 0.
// Fails with out_of_memory; then both lists are back at their former lengths.
error quantize_int8(index_record& index, const float* rotated);

// True when the store of the index's kind holds a copy of every slot: the kind is not
// storage_none and its value list holds exactly slot_count * dim values (the scales are not
// consulted). Exact scoring may read any slot only while this holds.
bool store_is_complete(const index_record& index);

}  // namespace nembra
