#include "platform/cache_sizes.hpp"

#include <sys/sysctl.h>

#include <cstdint>

namespace quilt::platform {

// Apple silicon describes its clusters under hw.perflevel0 (the performance cores); the flat
// names describe the whole machine, and Apple silicon has no third-level cache for them.
std::uint64_t reported_cache_bytes(unsigned level) noexcept {
  const char* const names[] = {
      level == 2 ? "hw.perflevel0.l2cachesize" : "hw.perflevel0.l3cachesize",
      level == 2 ? "hw.l2cachesize" : "hw.l3cachesize",
  };
  for (const char* name : names) {
    std::int64_t bytes = 0;
    std::size_t length = sizeof bytes;
    if (::sysctlbyname(name, &bytes, &length, nullptr, 0) == 0 && length == sizeof bytes && bytes > 0) {
      return static_cast<std::uint64_t>(bytes);
    }
    // Some of these values are 32-bit on older systems.
    std::int32_t narrow = 0;
    length = sizeof narrow;
    if (::sysctlbyname(name, &narrow, &length, nullptr, 0) == 0 && length == sizeof narrow && narrow > 0) {
      return static_cast<std::uint64_t>(narrow);
    }
  }
  return 0;
}

}  // namespace quilt::platform
