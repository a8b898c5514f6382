// Starting and stopping the pool's threads: each thread's entry, the start-up rendezvous, and the
// report of a thread that could not be started.
#include <algorithm>
#include <mutex>

#include "platform/debug_check.hpp"
#include "platform/error_text.hpp"
#include "platform/pool.hpp"
#include "platform/pool_state.hpp"
#include "platform/system_thread.hpp"
#include "platform/thread_stack.hpp"

namespace quilt::platform {

using pool_internals::current_worker;
using pool_internals::pool_bookkeeping_failed;
using pool_internals::Worker;

namespace {

void pool_thread_main(void* argument) {
  auto& self = *static_cast<Worker*>(argument);
  current_worker = &self;
  {
    std::lock_guard lock(self.pool->startup_mutex);
    ++self.pool->threads_running;
    // start() waits for the count to reach the thread count exactly, once per started thread.
    QUILT_DEBUG_CHECK(self.pool->threads_running <= self.pool->workers.size(),
                      "more pool threads entered their loop than were started");
    self.pool->startup_progress.notify_all();
  }
  try {
    self.pool->work_until_stopped(self);
  } catch (...) {
    // Jobs capture their tasks' failures, so whatever arrives here is the pool's own.
    pool_bookkeeping_failed();
  }
  current_worker = nullptr;
}

Text thread_start_failure(std::size_t index, std::size_t count, int error) {
  Text cause("failed to start pool thread ");
  append_decimal(cause, index + 1);
  cause += " of ";
  append_decimal(cause, count);
  cause += ": ";
  append_error_text(cause, error);
  cause += " (os error ";
  append_decimal(cause, static_cast<unsigned>(error));
  cause += ")";
  return cause;
}

// Stops and joins every started thread of a pool.
void stop_threads(ThreadPool::State& state) noexcept {
  // seq_cst, then the sleep mutex: a thread parking from now on sees the flag in its last look.
  state.stopping.store(true, std::memory_order_seq_cst);
  state.wake_all();
  for (auto& worker : state.workers) {
    if (!worker->started) continue;
    // Each started thread is joined exactly once, here: a failure would leave it running on a
    // state that is about to be freed.
    const bool joined = join_system_thread(worker->thread);
    QUILT_DEBUG_CHECK(joined, "a pool thread could not be joined");
  }
}

}  // namespace

ThreadPool::ThreadPool(Owned<State> state) noexcept : state_(std::move(state)) {}

ThreadPool::~ThreadPool() { stop_threads(*state_); }

PoolStart ThreadPool::start(const PoolConfig& config) {
  const std::size_t count = config.thread_count == 0 ? 1 : config.thread_count;
  auto state = make_owned<State>();
  state->join_search_length = config.join_search_length;
  state->workers.reserve(count);
  state->sleepers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto worker = make_owned<Worker>();
    worker->pool = state.get();
    worker->random_state = 0x9E3779B97F4A7C15ULL * (i + 1);
    state->workers.push_back(std::move(worker));
  }

  const std::size_t stack_size = std::max(config.stack_size, system_minimum_stack_size());
  int error = 0;
  std::size_t failed_index = 0;
  // Every Worker exists before the first thread starts: threads steal from all of them.
  for (std::size_t i = 0; error == 0 && i < count; ++i) {
    Worker& worker = *state->workers[i];
    worker.start = ThreadStart{pool_thread_main, &worker};
    error = start_system_thread(worker.thread, stack_size, worker.start);
    if (error == 0) {
      worker.started = true;
    } else {
      failed_index = i;
    }
  }
  if (error != 0) {
    stop_threads(*state);
    return PoolStart{nullptr, thread_start_failure(failed_index, count, error)};
  }
  {
    std::unique_lock lock(state->startup_mutex);
    state->startup_progress.wait(lock, [&] { return state->threads_running == count; });
  }
  return PoolStart{make_owned<ThreadPool>(std::move(state)), Text()};
}

}  // namespace quilt::platform
