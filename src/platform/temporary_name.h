// The name of the new file that a save writes beside the file it replaces; the same rule on
// every system.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nembra::platform {

// The SplitMix64 finaliser: spreads a seed made of a process id and a clock over all 64 bits.
std::uint64_t mix_bits(std::uint64_t z);

// Writes the first `directory` bytes of `target` (its directory part, separator included), then
// ".nembra-<16 hex digits of tag>.tmp", to `temporary` (path_capacity bytes); false when that
// does not fit. The name does not grow with the target's own name, so a target name near the
// system's limit still has room for its temporary file.
bool temporary_name(const char* target, std::size_t directory, std::uint64_t tag,
                    char* temporary);

}  // namespace nembra::platform
