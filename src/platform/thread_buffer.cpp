#include "platform/thread_buffer.hpp"

#include <string_view>

#include "platform/allocation.hpp"
#include "platform/failure.hpp"
#include "platform/thread_end.hpp"

namespace quilt::platform {
namespace {

struct ThreadBuffer {
  std::byte* storage;
  std::size_t capacity;
};

constinit thread_local ThreadBuffer current{nullptr, 0};

}  // namespace

std::byte* thread_buffer(std::size_t bytes, std::size_t alignment) {
  if (bytes > current.capacity || current.storage == nullptr) {
    if (!thread_end_release_available()) {
      raise_failure(std::string_view("thread_buffer: no thread-specific key to give the storage back with"));
    }
    // The old block is given back first, so that the two are never held at once; it is taken
    // off the thread's end before, so that a failure to register the new one below can never
    // leave the end to give the old one back a second time.
    if (current.storage != nullptr) {
      if (!release_at_thread_end(nullptr)) {
        raise_failure(std::string_view("thread_buffer: the storage could not be taken off its thread's end"));
      }
      deallocate(current.storage);
      current = ThreadBuffer{nullptr, 0};
    }
    auto* storage = static_cast<std::byte*>(allocate_or_abort(bytes, alignment));
    if (!release_at_thread_end(storage)) {
      deallocate(storage);
      raise_failure(std::string_view("thread_buffer: the storage could not be registered for its thread's end"));
    }
    current = ThreadBuffer{storage, bytes};
  }
  return current.storage;
}

}  // namespace quilt::platform
