/*
 * Gives the calling thread's stack size as the span between its stack limits.
 */
#include <windows.h>

#include "thread_stack.h"

namespace nembra::test {

std::size_t current_thread_stack_size() {
  ULONG_PTR low = 0;
  ULONG_PTR high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  return static_cast<std::size_t>(high - low);
}

}  // namespace nembra::test
