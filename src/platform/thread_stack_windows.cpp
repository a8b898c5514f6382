#include "platform/thread_stack.hpp"

#include <windows.h>

namespace quilt::platform {

// Windows reserves a thread's stack in whole units of its allocation granularity (64 KiB on every
// current system), so no smaller request means anything.
std::size_t system_minimum_stack_size() noexcept {
  SYSTEM_INFO system{};
  ::GetSystemInfo(&system);
  return system.dwAllocationGranularity > 0 ? system.dwAllocationGranularity : 65536;
}

}  // namespace quilt::platform
