// The work-stealing thread pool.
//
// One process-wide pool serves every call (global_pool); tests may also start pools of their own
// with an explicit size. A pool starts all its threads when it is created and never resizes. Work
// enters from outside as one job handed over with run_and_wait; on pool threads it divides with
// join, whose second task may be taken up ("stolen") by any idle pool thread.
//
// Failures: an InternalFailure (or any exception) that ends a task is captured and thrown again
// with std::rethrow_exception on the thread that waits for it, unchanged and without a second
// report. A failing task never cancels its sibling: join always waits for both of its tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/allocation.hpp"
#include "platform/function_ref.hpp"
#include "platform/thread_stack.hpp"

namespace quilt::platform {

// How long the owner of a join whose second task was stolen searches for work before it parks
// (search_window.hpp tells why).
inline constexpr std::chrono::microseconds default_join_search_length{1000};

struct PoolConfig {
  std::size_t thread_count = 1;                 // at least 1
  std::size_t stack_size = default_stack_size;  // bytes; raised to the system's minimum
  std::chrono::microseconds join_search_length = default_join_search_length;
};

class ThreadPool;

// The outcome of starting a pool: the pool, or the reason it could not be started.
struct PoolStart {
  Owned<ThreadPool> pool;  // null on failure
  Text failure;            // why a thread could not be started; empty on success
};

class ThreadPool {
 public:
  // Starts config.thread_count threads. When one cannot be started, the ones already running are
  // stopped and joined and the failure is returned; nothing is reported.
  static PoolStart start(const PoolConfig& config);

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Stops and joins every thread. The process-wide pool is never destroyed.
  ~ThreadPool();

  std::size_t thread_count() const noexcept;

  // Called from a thread outside this pool: hands `job` to the pool, which runs it on one of its
  // threads with `migrated` = true, and blocks (without spinning) until it has finished. A
  // failure that ended the job is thrown again here. Called from one of this pool's own threads,
  // runs `job` right there.
  //
  // `helpers` is how many pool threads the job will keep busy (it divides with join into at least
  // that many pieces): up to that many sleeping threads are woken at once, by the calling thread,
  // instead of one that wakes the next when it finds more work. What the job computes is the
  // same either way; a thread woken for nothing searches for a while and parks again.
  void run_and_wait(FunctionRef<void(bool migrated)> job, std::size_t helpers = 1);

  // Called on one of this pool's threads: runs `first` at once on this thread and offers `second`
  // to the other threads; `second` runs on whichever thread takes it up first, this one when no
  // other has by the time `first` is done. `second` receives whether another thread took it, and
  // so does the caller. Returns only when both have finished; then throws the failure of `first`
  // if it failed, else that of `second` if it failed.
  bool join(FunctionRef<void()> first, FunctionRef<void(bool migrated)> second);

  // Whether the calling thread is one of this pool's threads.
  bool is_member_thread() const noexcept;

  struct State;  // defined in pool_state.hpp

 private:
  explicit ThreadPool(Owned<State> state) noexcept;
  template <class T, class... Args>
  friend Owned<T> make_owned(Args&&... args);

  Owned<State> state_;
};

// The process-wide pool, created at the first call with the settings below. Creation is
// attempted once per process; concurrent first calls wait for it. When it fails, this and every
// later call raise the failure "The global thread pool has not been initialized.: <cause>".
// A child process forked after the pool exists has none of its threads: there the pool counts as
// never created, and the child's first call creates its own.
//
// Settings, read once at creation:
//   QUILT_NUM_THREADS  thread count; 0 selects the default; unset, empty or malformed: see next
//   QUILT_THREADS      thread count; a positive value is the count, anything else the default
//   QUILT_MIN_STACK    stack size of each thread in bytes (default 2 MiB)
// The default count is the processors available to the process (see pool_settings.hpp).
ThreadPool& global_pool();

}  // namespace quilt::platform
