// Debug-only invariant checks.
//
// QUILT_DEBUG_CHECK(condition, message) states an invariant that the code around it relies on
// (the pool's sleeper bookkeeping, the unit dispatch's piece boundaries, the line fold's lane
// contract). In builds that define QUILT_DEBUG_CHECKS (the sanitizer builds) a broken invariant
// ends the process through the failure path's abort_with_failure: a report naming the site, a
// backtrace and SIGABRT. Unwinding would be wrong here: the state the invariant guards is already
// inconsistent, and a catch further up (the pool, the call boundary) would carry on with it. In
// release builds the condition is not evaluated, so it may be as costly as the check needs.
#pragma once

#include <string_view>

#include "platform/failure.hpp"

// The message is a constant, made where the check stands: a check calls no inline function of
// its own, so it can stand in the line fold's wide translation units, which must not emit any.
#if defined(QUILT_DEBUG_CHECKS)
#define QUILT_DEBUG_CHECK(condition, message)                                               \
  do {                                                                                      \
    if (!(condition)) [[unlikely]] {                                                        \
      constexpr ::std::string_view quilt_debug_check_message{"invariant broken: " message}; \
      ::quilt::platform::abort_with_failure(quilt_debug_check_message);                     \
    }                                                                                       \
  } while (false)
#else
#define QUILT_DEBUG_CHECK(condition, message) \
  do {                                        \
    if (false) {                              \
      static_cast<void>(condition);           \
    }                                         \
  } while (false)
#endif
