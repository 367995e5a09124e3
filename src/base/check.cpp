/*
 * Only with NEMBRA_CHECKS: prints the broken condition and its place to stderr, then aborts.
 */
#include "base/check.h"

#if defined(NEMBRA_CHECKS)

#include <cstdio>
#include <cstdlib>

namespace nembra {

void check_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: broken precondition: %s\n", file, line, condition);
  std::abort();
}

}  // namespace nembra

#endif
