/*
 * Asks sysconf for the size, or gives 0 where its cache names are not defined.
 */
#include "platform/cache_sizes.hpp"

#include <unistd.h>

namespace quilt::platform {

std::uint64_t reported_cache_bytes(unsigned level) noexcept {
#if defined(_SC_LEVEL2_CACHE_SIZE) && defined(_SC_LEVEL3_CACHE_SIZE)
  const long reported = ::sysconf(level == 2 ? _SC_LEVEL2_CACHE_SIZE : _SC_LEVEL3_CACHE_SIZE);
  // Tested before the cast, which would make -1 a huge size.
  return reported > 0 ? static_cast<std::uint64_t>(reported) : 0;
#else
  static_cast<void>(level);
  return 0;
#endif
}

}  // namespace quilt::platform
