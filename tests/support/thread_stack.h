// The stack of the calling thread, as the system reports it.
#pragma once

#include <cstddef>

namespace nembra::test {

// Bytes of stack the calling thread may use: what was reserved for it, guard excluded where the
// system says so; 0 when the system cannot tell.
std::size_t current_thread_stack_size();

}  // namespace nembra::test
