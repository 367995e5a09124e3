// The halves of the exports in entry_api.cpp that run the build's CPU level: entry_api.cpp is
// compiled for baseline x86-64 and calls these only once the processor is known to run the
// level (and, for the destroy calls, only for a handle, which such a processor alone can hold).
// Declarations only, so that no code of the level is inlined into the baseline entries.
#pragma once

#include <cstdint>

#include "nembra.h"

namespace nembra {

// nembra_index_create past the CPU check: a new empty index, or null when memory runs out.
nembra_index* create_index_handle(std::uint64_t ef_construction, std::uint64_t seed);

// nembra_index_destroy of a handle that is not null.
void destroy_index_handle(nembra_index* index);

// nembra_index_load past the CPU check: a new index, or null on any failure.
nembra_index* load_index_handle(const char* path);

// nembra_context_create past the CPU check, for an ef that is not 0: a new context, or null
// when memory runs out.
nembra_context* create_context_handle(const nembra_index* index, std::uint64_t ef);

// nembra_context_destroy of a handle that is not null.
void destroy_context_handle(nembra_context* context);

}  // namespace nembra
