// The pool's internal state, shared by the worker loop and sleep protocol (pool.cpp) and the
// starting and stopping of its threads (pool_threads.cpp): the workers, and the fields through
// which idle threads park and are woken. The protocol that these fields serve, and why no
// wake-up is lost, is set out at the top of pool.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/allocation.hpp"
#include "platform/futex.hpp"
#include "platform/injector.hpp"
#include "platform/pool.hpp"
#include "platform/pool_job.hpp"
#include "platform/system_thread.hpp"
#include "platform/work_deque.hpp"

namespace quilt::platform::pool_internals {

// Aborts the process: the pool found its own bookkeeping broken, which no caller can recover from.
[[noreturn]] void pool_bookkeeping_failed() noexcept;

struct Worker {
  // Values of `parking`.
  static constexpr std::uint32_t awake = 0;
  static constexpr std::uint32_t parked = 1;  // on the sleeper list; blocks (or is about to)
  static constexpr std::uint32_t woken = 2;   // taken off the list by a waker; about to run again

  // The capacity bounds the nesting depth of joins on one thread; push reports a full deque and
  // join then runs its second task inline, which is always allowed.
  WorkDeque<Job, 256> deque;
  ThreadPool::State* pool = nullptr;
  std::uint64_t random_state = 0;  // victim selection; touched only by this worker's thread
  SystemThread thread{};
  ThreadStart start{};   // what `thread` runs; read by the new thread as it starts
  bool started = false;  // whether `thread` exists; used only by the thread that starts and stops the pool

  // The word this thread blocks on. Changes from awake to parked and from parked back to awake
  // (withdrawing) are made by this thread, from parked to woken by a waker, all under the pool's
  // sleep mutex and together with the matching change of the sleeper list, so a word that says
  // parked belongs to a thread on the list; from woken to awake by this thread alone. Stores of
  // parked and every load outside the mutex are seq_cst (the store-then-load pairing at the top
  // of pool.cpp); the waker's store of woken is a release and the sleeper's load an acquire, so
  // that the woken thread sees what the waker did before choosing it.
  alignas(64) FutexWord parking{awake};
  std::size_t sleeper_index = 0;  // position in the pool's sleeper list while parked; guarded by the sleep mutex

  std::size_t next_victim(std::size_t count) noexcept {
    // xorshift64: a cheap, decent spread of first victims across threads.
    random_state ^= random_state << 13;
    random_state ^= random_state >> 7;
    random_state ^= random_state << 17;
    return static_cast<std::size_t>(random_state % count);
  }
};

// The worker whose thread this is, if any. Set by the thread itself when it starts and cleared
// when it ends.
extern constinit thread_local Worker* current_worker;

}  // namespace quilt::platform::pool_internals

namespace quilt::platform {

struct ThreadPool::State {
  using Worker = pool_internals::Worker;
  using Job = pool_internals::Job;

  // Fixed before the first thread starts; only read afterwards.
  std::vector<Owned<Worker>, Allocator<Owned<Worker>>> workers;
  std::chrono::microseconds join_search_length{};  // of a join's owner waiting for a stolen task
  pool_internals::Injector injector;
  std::atomic<bool> stopping{false};  // set once (seq_cst), by the destructor or a failed start

  // Threads awake and looking for work, including those a waker has chosen and not yet seen
  // run. Every change and every load is seq_cst (top of pool.cpp).
  alignas(64) std::atomic<std::uint32_t> searching{0};
  // The size of `sleepers`, changed under sleep_mutex and read without it (seq_cst) so that a
  // publisher finds out without the lock that nobody sleeps.
  std::atomic<std::uint32_t> sleeping{0};
  std::mutex sleep_mutex;
  // Parked workers. The most recent one, last, is the first to be woken: its caches are the least
  // likely to have been overwritten. Capacity for every worker is reserved at start, so parking
  // never allocates.
  std::vector<Worker*, Allocator<Worker*>> sleepers;  // guarded by sleep_mutex

  // Start-up rendezvous: start() returns a pool only once every thread has entered its loop, so
  // no thread of a pool is still inside the thread library's (or a sanitizer's) start-up code,
  // where a fork right after creation would copy its locks into the child held.
  std::mutex startup_mutex;
  std::condition_variable startup_progress;
  std::size_t threads_running = 0;  // guarded by startup_mutex

  struct Found {
    Job* job;
    bool migrated;  // false for a job this thread pushed itself
  };
  Found find_work(Worker& self) noexcept;
  bool work_visible() const noexcept;

  // Called after publishing a job: wakes a sleeper unless a thread is searching.
  void announce_work() noexcept;
  // Called after publishing a job that will keep `count` threads busy: wakes up to `count`
  // sleepers, fewer as many threads as are searching already.
  void announce_work_for(std::size_t count) noexcept;
  // Wakes `worker` if it is parked: the thread that stole a join's second task calls it for the
  // join's owner once the task is done.
  void wake_if_parked(Worker& worker) noexcept;
  void wake_all() noexcept;

  void work_until_stopped(Worker& self);
  // Searching for `search_length` at a time before parking.
  template <class Done>
  void work_until(Worker& self, Done done, std::chrono::microseconds search_length);

 private:
  // Takes one thread off `searching`; returns the count before.
  std::uint32_t drop_searcher() noexcept;
  void leave_search() noexcept;
  template <class Done>
  void park(Worker& self, Done& done);
  void remove_sleeper(Worker& worker) noexcept;  // with sleep_mutex held
  void choose_to_wake(Worker& worker) noexcept;  // with sleep_mutex held
};

}  // namespace quilt::platform
