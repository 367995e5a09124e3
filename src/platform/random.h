// Random bytes from the operating system, for what must not be guessed from outside the
// process.
#pragma once

#include <cstddef>

namespace nembra::platform {

// Fills `count` bytes at `out` with random bytes from the operating system's generator. False
// when the system gives none; the bytes at `out` are then unspecified.
bool system_random(void* out, std::size_t count);

}  // namespace nembra::platform
