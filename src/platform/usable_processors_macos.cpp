/*
 * Asks the kernel for one number only; the affinity and quota queries have fixed answers.
 */
#include "platform/usable_processors.hpp"

#include <sys/sysctl.h>

#include <cstdint>

namespace quilt::platform {

// macOS gives threads no affinity masks, only hints.
std::optional<std::size_t> affinity_processor_count() { return std::nullopt; }

std::optional<std::size_t> online_processor_count() noexcept {
  std::int32_t count = 0;
  // In and out: sysctlbyname takes the buffer's size here and writes back the bytes it stored.
  std::size_t length = sizeof count;
  if (::sysctlbyname("hw.activecpu", &count, &length, nullptr, 0) != 0 || count <= 0) return std::nullopt;
  return static_cast<std::size_t>(count);
}

std::optional<std::size_t> processor_quota() { return std::nullopt; }

}  // namespace quilt::platform
