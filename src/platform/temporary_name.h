// The name of the new file that a save writes beside the file it replaces; the same rule on
// every system.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/random.h"  // splitmix64_mix spreads the tag's seed (a process id and a clock)

namespace nembra::platform {

// Writes the first `directory` bytes of `target` (its directory part, separator included), then
// ".nembra-<16 hex digits of tag>.tmp", to `temporary` (path_capacity bytes); false when that
// does not fit. The name does not grow with the target's own name, so a target name near the
// system's limit still has room for its temporary file.
bool temporary_name(const char* target, std::size_t directory, std::uint64_t tag,
                    char* temporary);

}  // namespace nembra::platform
