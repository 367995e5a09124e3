// Memory of the library. Every byte the library owns comes from here, so that tests can
// make any allocation fail (see tests/support/fault_injection.h).
#pragma once

#include <cstddef>

namespace nembra::platform {

// General-purpose, thread-safe heap. Returns null when the memory cannot be had.
void* allocate(std::size_t bytes);

// Resizes a block from `allocate` (or null) to `bytes`, keeping its contents up to the smaller
// size. On failure returns null and leaves the block as it was.
void* reallocate(void* block, std::size_t bytes);

// Frees a block from `allocate` or `reallocate`; null is ignored.
void release(void* block);

// Large blocks (matrices, batch buffers): whole pages from the operating system when the size
// makes it worthwhile. Returns null when the memory cannot be had. The contents are unset.
void* allocate_large(std::size_t bytes);

// Frees a block from `allocate_large`; `bytes` must be the size it was allocated with.
void release_large(void* block, std::size_t bytes);

}  // namespace nembra::platform
