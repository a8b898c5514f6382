// The trap of a call boundary: a failure met while a boundary hands an outcome to the interpreter
// ends the process after both reports, the trap's own with a backtrace.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <string_view>

#include "binding/boundary_trap.hpp"
#include "platform/failure.hpp"
#include "process_support.hpp"

namespace {

using quilt::binding::BoundaryTrap;

TEST(BoundaryTrap, PassesTheStepsResultThrough) {
  const BoundaryTrap trap("uncaught panic at ffi boundary");
  EXPECT_EQ(trap.guard([] { return 42; }), 42);
}

TEST(BoundaryTrapDeathTest, FailureEscapingTheStepAbortsAfterBothReports) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const BoundaryTrap trap("uncaught panic at ffi boundary");
  // The first failure's report, then the trap's, then a backtrace, then SIGABRT: the regular
  // expression follows that order.
  EXPECT_EXIT(trap.guard([] { quilt::platform::raise_failure(std::string_view("restoring the error failed")); }),
              quilt::testing_support::ended_by_abort(),
              quilt::testing_support::searches_regex(
                  "panicked at [^\n]*\nrestoring the error failed\n(.|\n)*panicked at [^\n]*\n"
                  "uncaught panic at ffi boundary\n(.|\n)*stack backtrace"));
}

}  // namespace
