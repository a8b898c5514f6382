#include "platform/thread_id.hpp"

#include <pthread.h>

namespace quilt::platform {

// The system-wide 64-bit id; the pthread_t is only an address in this process.
std::uint64_t current_thread_id() noexcept {
  std::uint64_t id = 0;
  (void)::pthread_threadid_np(nullptr, &id);
  return id;
}

}  // namespace quilt::platform
