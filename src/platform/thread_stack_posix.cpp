#include "platform/thread_stack.hpp"

#include <limits.h>  // PTHREAD_STACK_MIN on macOS
#include <pthread.h>
#include <unistd.h>

namespace quilt::platform {

std::size_t system_minimum_stack_size() noexcept {
  const long reported = ::sysconf(_SC_THREAD_STACK_MIN);
  if (reported > 0) return static_cast<std::size_t>(reported);
  const long fallback = PTHREAD_STACK_MIN;
  return fallback > 0 ? static_cast<std::size_t>(fallback) : 16384;  // glibc's value on x86-64
}

}  // namespace quilt::platform
