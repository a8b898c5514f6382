// The process-wide pool: created once, at the first call, with the settings of the environment;
// its failed state; and a forked child's own pool.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/failure.hpp"
#include "platform/fork_handler.hpp"
#include "platform/pool.hpp"
#include "platform/pool_settings.hpp"

namespace quilt::platform {
namespace {

constexpr std::string_view not_initialized = "The global thread pool has not been initialized.";

// Storage whose object is never destroyed: pool threads may still run while the process exits,
// and a forked child replaces the object without running its destructor (its mutex may be held
// by a thread that does not exist in the child).
template <class T>
union NeverDestroyed {
  constexpr NeverDestroyed() : value() {}
  ~NeverDestroyed() {}
  T value;
};

struct GlobalPoolSlot {
  // Serialises creation; held only by a thread creating the pool or reading the failure.
  std::mutex creation_mutex;
  // The ready pool, published once with release after creation; read with acquire so a caller
  // that sees it also sees the pool's construction.
  std::atomic<ThreadPool*> pool{nullptr};
  bool attempted = false;           // guarded by creation_mutex
  std::array<char, 512> failure{};  // guarded by creation_mutex: the failed attempt's cause
  std::size_t failure_length = 0;   // guarded by creation_mutex
};

constinit NeverDestroyed<GlobalPoolSlot> global_slot;

// In a forked child only the forking thread exists: the parent's pool has no threads there, and
// the creation mutex may be held by a thread that is gone. The child forgets the whole slot
// (leaking the old pool on purpose) and creates its own pool at its first call.
void forget_pool_in_child() noexcept { std::construct_at(&global_slot.value); }

// Registered while the library is loaded, before any thread can call global_pool: registering at
// the first call would leave a window (creation mutex held, handler not yet registered) in which
// a fork gives the child a mutex that nobody will ever release.
[[maybe_unused]] const int fork_handler_registration = run_in_child_after_fork(&forget_pool_in_child);

}  // namespace

ThreadPool& global_pool() {
  GlobalPoolSlot& slot = global_slot.value;
  if (ThreadPool* ready = slot.pool.load(std::memory_order_acquire)) return *ready;

  std::lock_guard lock(slot.creation_mutex);
  if (ThreadPool* ready = slot.pool.load(std::memory_order_relaxed)) return *ready;
  if (slot.attempted) {
    Text message(not_initialized);
    message += ": the global thread pool was already initialized in this process, and that attempt failed: ";
    message.append(slot.failure.data(), slot.failure_length);
    raise_failure(std::move(message));
  }
  slot.attempted = true;

  const PoolSettings settings = read_pool_settings();
  PoolStart started =
      ThreadPool::start(PoolConfig{settings.thread_count, settings.stack_size, settings.join_search_length});
  if (!started.pool) {
    slot.failure_length = std::min(started.failure.size(), slot.failure.size());
    std::memcpy(slot.failure.data(), started.failure.data(), slot.failure_length);
    Text message(not_initialized);
    message += ": ";
    message += started.failure;
    raise_failure(std::move(message));
  }
  ThreadPool* ready = started.pool.release();  // never destroyed: the pool lives as long as the process
  slot.pool.store(ready, std::memory_order_release);
  return *ready;
}

}  // namespace quilt::platform
