// The calling thread's stack for failure reports (stack_backtrace_<posix|windows>.cpp).
#pragma once

#include "platform/allocation.hpp"

namespace quilt::platform {

// Appends "stack backtrace:" and one line per frame of the calling thread's stack, innermost
// first, leaving out this function's own frame. Each line names the object file and the offset
// into it, which `addr2line -Cfe <object> <offset>` (llvm-symbolizer for a Windows module) turns
// into a function and source line, and the function's name where the system can tell it.
[[gnu::noinline]] void append_backtrace(Text& report);

}  // namespace quilt::platform
