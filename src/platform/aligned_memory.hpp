// Storage aligned beyond what malloc guarantees: posix_memalign and free on Linux and macOS,
// _aligned_malloc and _aligned_free on Windows, whose free cannot release aligned storage
// (aligned_memory_<posix|windows>.cpp).
#pragma once

#include <cstddef>

namespace quilt::platform {

// `bytes` (at least 1) aligned to `alignment`, a power of two; nullptr when the memory is not
// there. Any alignment up to alignof(std::max_align_t) may come from malloc.
void* allocate_aligned(std::size_t bytes, std::size_t alignment) noexcept;

// Releases what allocate_aligned returned, whatever alignment it was asked for.
void free_aligned(void* storage) noexcept;

}  // namespace quilt::platform
