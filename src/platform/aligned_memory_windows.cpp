#include "platform/aligned_memory.hpp"

#include <malloc.h>

#include <cstdint>

namespace quilt::platform {

// Every block comes from _aligned_malloc, even a lightly aligned one, so that one release function
// fits them all.
void* allocate_aligned(std::size_t bytes, std::size_t alignment) noexcept {
  const std::size_t granted_alignment = alignment < alignof(std::max_align_t) ? alignof(std::max_align_t) : alignment;
  // _aligned_malloc asks for the size plus the alignment plus a pointer, and not every C runtime
  // checks that sum for overflow (wine's wraps around and hands out a small block).
  if (bytes > SIZE_MAX - granted_alignment - sizeof(void*)) return nullptr;
  return ::_aligned_malloc(bytes, granted_alignment);
}

void free_aligned(void* storage) noexcept { ::_aligned_free(storage); }

}  // namespace quilt::platform
