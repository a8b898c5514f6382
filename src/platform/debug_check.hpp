// Debug-only invariant checks.
//
// QUILT_DEBUG_CHECK(condition, message) states an invariant that the code around it relies on
// (the pool's sleeper bookkeeping, the row dispatch's piece boundaries, the line fold's lane
// contract). In builds that define QUILT_DEBUG_CHECKS (the sanitizer builds) a broken invariant
// ends the process through the failure path's abort_with_failure: a report naming the site, a
// backtrace and SIGABRT. Unwinding would be wrong here: the state the invariant guards is already
// inconsistent, and a catch further up (the pool, the call boundary) would carry on with it. In
// release builds the condition is not evaluated, so it may be as costly as the check needs.
#pragma once

#include "platform/failure.hpp"

#if defined(QUILT_DEBUG_CHECKS)
#define QUILT_DEBUG_CHECK(condition, message)                            \
  do {                                                                   \
    if (!(condition)) [[unlikely]] {                                     \
      ::quilt::platform::abort_with_failure("invariant broken: " message); \
    }                                                                    \
  } while (false)
#else
#define QUILT_DEBUG_CHECK(condition, message) \
  do {                                        \
    if (false) {                              \
      static_cast<void>(condition);           \
    }                                         \
  } while (false)
#endif
