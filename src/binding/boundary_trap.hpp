// The last line of defence of a call boundary.
//
// Between the interpreter and the module, nothing may unwind: the interpreter's frames cannot pass
// a C++ exception on. A boundary catches every failure of the work it runs and turns it into a
// Python exception; but turning it into one can itself fail (the exception type or its message
// cannot be created). Such a second failure meets this trap, which reports it with a backtrace and
// aborts the process: there is nothing sound left to return to the interpreter.
#pragma once

#include <string_view>
#include <utility>

#include "platform/failure.hpp"

namespace quilt::binding {

class BoundaryTrap {
 public:
  explicit constexpr BoundaryTrap(std::string_view message) noexcept : message_(message) {}

  // Runs `step`; a failure escaping it ends the process with the trap's own failure report.
  template <class Step>
  auto guard(Step&& step) const noexcept -> decltype(std::forward<Step>(step)()) {
    try {
      return std::forward<Step>(step)();
    } catch (...) {
      platform::abort_with_failure(message_);
    }
  }

 private:
  std::string_view message_;
};

}  // namespace quilt::binding
