// Preconditions that a contract states and the fast paths do not test. NEMBRA_CHECK(condition)
// is compiled in where NEMBRA_CHECKS is defined (the sanitizer builds, so that their test runs
// enforce the contracts) and to nothing elsewhere (Release). A check only reads: it changes no
// result. A broken one ends the process at once, naming the condition and where it stands.
#pragma once

#if defined(NEMBRA_CHECKS)

namespace nembra {

[[noreturn]] void check_failed(const char* condition, const char* file, int line);

}  // namespace nembra

#define NEMBRA_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::nembra::check_failed(#condition, __FILE__, __LINE__))

#else

#define NEMBRA_CHECK(condition) static_cast<void>(0)

#endif
