// Asking the memory system for data before it is read, so that the loads of many scattered
// objects (graph nodes, routing codes, records, stored vectors) overlap instead of waiting one
// after the other. A prefetch changes no value and never faults, whatever the address.
#pragma once

#include <cstdint>

namespace nembra {

// Asks for every 64-byte cache line of the `bytes` bytes (at least 1) at `first`, which need
// not start on a line.
inline void prefetch_bytes(const void* first, std::uint64_t bytes) {
  const char* begin = static_cast<const char*>(first);
  for (std::uint64_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(begin + offset);
  __builtin_prefetch(begin + bytes - 1);
}

// prefetch_bytes over one object.
template <class T>
inline void prefetch_object(const T& object) {
  prefetch_bytes(&object, sizeof object);
}

}  // namespace nembra
