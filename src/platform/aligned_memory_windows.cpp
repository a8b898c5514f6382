#include "platform/aligned_memory.hpp"

#include <malloc.h>

namespace quilt::platform {

// Every block comes from _aligned_malloc, even a lightly aligned one, so that one release function
// fits them all.
void* allocate_aligned(std::size_t bytes, std::size_t alignment) noexcept {
  return ::_aligned_malloc(bytes, alignment < alignof(std::max_align_t) ? alignof(std::max_align_t) : alignment);
}

void free_aligned(void* storage) noexcept { ::_aligned_free(storage); }

}  // namespace quilt::platform
