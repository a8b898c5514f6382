#include "platform/thread_end.hpp"

#include <pthread.h>

#include "platform/allocation.hpp"

namespace quilt::platform {
namespace {

void release(void* storage) noexcept { deallocate(storage); }

// One key for the process, whose destructor the threads library calls with each ending thread's
// storage (not for the main thread, whose storage stays reachable until the process ends).
struct ReleaseKey {
  pthread_key_t key;
  bool created;
};

const ReleaseKey& release_key() noexcept {
  static const ReleaseKey made = [] {
    ReleaseKey key{};
    key.created = pthread_key_create(&key.key, &release) == 0;
    return key;
  }();
  return made;
}

}  // namespace

bool thread_end_release_available() noexcept { return release_key().created; }

bool release_at_thread_end(void* storage) noexcept {
  const ReleaseKey& key = release_key();
  return key.created && pthread_setspecific(key.key, storage) == 0;
}

}  // namespace quilt::platform
