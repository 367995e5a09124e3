// Internal error values. Every operation that can fail returns one of these (error::none on
// success), alone or beside its result; nothing throws. Each export maps them to its status.
#pragma once

#include <cstdint>

namespace nembra {

enum class [[nodiscard]] error : std::uint16_t {
  none = 0,
  out_of_memory,          // an allocation failed, or a size cannot be represented
  thread_start,           // a worker thread could not be created
  duplicate_id,           // the id to be added is already live
  id_not_live,            // the id to be removed is not live (never added, or removed already)
  file_access,            // the index file cannot be created, opened, read or written
  file_truncated,         // the file ends early, or a count or slot in it is out of range
  bad_magic,              // the file does not open with the magic
  dim_mismatch,           // the file's dim is not the build's
  degree_mismatch,        // the file's max_degree is not 32
  routing_bits_mismatch,  // the file's routing_bits is not the build's
};

// A value or the error that prevented it.
template <class T>
struct result {
  T value{};
  error failure = error::none;

  bool ok() const { return failure == error::none; }
};

}  // namespace nembra
