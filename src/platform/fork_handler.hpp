// Running a function in the child after a fork (fork_handler_<posix|none>.cpp). Where there is no
// fork (Windows), there is no child to prepare, and registering does nothing.
#pragma once

namespace quilt::platform {

// Registers `in_child` to run in a child process right after fork, on its one thread; returns 0 or
// the system's error code.
int run_in_child_after_fork(void (*in_child)()) noexcept;

}  // namespace quilt::platform
