// The sizes of the processor's data caches, as the kernel describes them under
// /sys/devices/system/cpu/cpu0/cache.
//
// The C library's sysconf(_SC_LEVEL3_CACHE_SIZE) answers the same question from the processor's
// identification, and on some machines counts what no one thread can use: on an AMD EPYC under
// KVM it reports 320 MiB where the kernel lists one 32 MiB third-level cache shared by all the
// processors. The kernel's own description is read first; sysconf is only the fallback.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quilt::platform {

// A cache's "size" file ("32768K\n", "1024K", "8M"; plain digits are bytes) in bytes, or nullopt
// for anything else, a size that does not fit in 64 bits included.
std::optional<std::uint64_t> parse_cache_size(std::string_view content) noexcept;

// The size of cpu0's data or unified cache of `level` (1, 2, 3), from the kernel's description
// below `root` ("" reads the real system; tests point it at fixture trees), or nullopt when no
// such cache is listed or its files cannot be read.
std::optional<std::uint64_t> data_cache_bytes(std::string_view root, unsigned level);

// The system's own figure for the cache of `level` (2 or 3) in bytes, 0 where it has none:
// sysconf on Linux, sysctl on macOS, GetLogicalProcessorInformationEx on Windows
// (cache_sizes_<os>.cpp). On macOS and Windows it is the only figure there is.
std::uint64_t reported_cache_bytes(unsigned level) noexcept;

// This machine's cache of `level` (2 or 3) in bytes: as the kernel lists it below /sys, else as
// the system reports it, else `otherwise`.
std::uint64_t system_cache_bytes(unsigned level, std::uint64_t otherwise);

}  // namespace quilt::platform
