#include "platform/thread_buffer.hpp"

#include <pthread.h>

#include <string_view>

#include "platform/allocation.hpp"
#include "platform/failure.hpp"

namespace quilt::platform {
namespace {

struct ThreadBuffer {
  std::byte* storage;
  std::size_t capacity;
};

constinit thread_local ThreadBuffer current{nullptr, 0};

void release(void* storage) noexcept { deallocate(storage); }

// One key for the process, whose destructor the threads library calls with each ending thread's
// storage (not for the main thread, whose storage stays reachable until the process ends).
struct ReleaseKey {
  pthread_key_t key;
  bool created;
};

ReleaseKey create_release_key() noexcept {
  ReleaseKey made{};
  made.created = pthread_key_create(&made.key, &release) == 0;
  return made;
}

// A key the process could not create is an internal failure, for the first call that needs it and
// every later one (the system's keys are used up).
pthread_key_t release_key() {
  static const ReleaseKey made = create_release_key();
  if (!made.created) {
    raise_failure(std::string_view("thread_buffer: no thread-specific key to give the storage back with"));
  }
  return made.key;
}

}  // namespace

std::byte* thread_buffer(std::size_t bytes, std::size_t alignment) {
  if (bytes > current.capacity || current.storage == nullptr) {
    const pthread_key_t key = release_key();
    // The old block is given back first, so that the two are never held at once.
    deallocate(current.storage);
    current = ThreadBuffer{nullptr, 0};
    auto* storage = static_cast<std::byte*>(allocate_or_abort(bytes, alignment));
    if (pthread_setspecific(key, storage) != 0) {
      deallocate(storage);
      raise_failure(std::string_view("thread_buffer: the storage could not be registered for its thread's end"));
    }
    current = ThreadBuffer{storage, bytes};
  }
  return current.storage;
}

}  // namespace quilt::platform
