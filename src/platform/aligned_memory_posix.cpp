#include "platform/aligned_memory.hpp"

#include <cstdlib>

namespace quilt::platform {

void* allocate_aligned(std::size_t bytes, std::size_t alignment) noexcept {
  if (alignment <= alignof(std::max_align_t)) return std::malloc(bytes);
  // posix_memalign wants a power of two that is also a multiple of sizeof(void*); every
  // alignment above max_align_t that a C++ type can have already is one.
  void* storage = nullptr;
  if (::posix_memalign(&storage, alignment, bytes) != 0) return nullptr;
  return storage;
}

void free_aligned(void* storage) noexcept { std::free(storage); }

}  // namespace quilt::platform
