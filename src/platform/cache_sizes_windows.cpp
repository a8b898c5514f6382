#include "platform/cache_sizes.hpp"

#include <windows.h>

#include <cstddef>
#include <vector>

#include "platform/allocation.hpp"

namespace quilt::platform {

// The first data or unified cache of `level` that the system lists: the caches of the first
// processor's cluster come first, and all clusters of a level have the same size on the machines
// this library runs on.
std::uint64_t reported_cache_bytes(unsigned level) noexcept {
  DWORD length = 0;
  (void)::GetLogicalProcessorInformationEx(RelationCache, nullptr, &length);
  if (length == 0 || ::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return 0;
  // Held as 64-bit words, so that the records it holds are aligned.
  std::vector<std::uint64_t, Allocator<std::uint64_t>> storage(length / sizeof(std::uint64_t) + 1);
  auto* const bytes = reinterpret_cast<unsigned char*>(storage.data());
  if (::GetLogicalProcessorInformationEx(
          RelationCache, reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(bytes), &length) == 0) {
    return 0;
  }
  for (DWORD offset = 0; offset < length;) {
    const auto& record = *reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(bytes + offset);
    if (record.Size == 0) break;
    if (record.Relationship == RelationCache && record.Cache.Level == level &&
        (record.Cache.Type == CacheData || record.Cache.Type == CacheUnified) && record.Cache.CacheSize > 0) {
      return record.Cache.CacheSize;
    }
    offset += record.Size;
  }
  return 0;
}

}  // namespace quilt::platform
