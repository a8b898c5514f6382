// The work-stealing thread pool.
//
// Structure. Every pool thread (a Worker) owns a fixed-capacity Chase–Lev deque. join pushes its
// second task onto the bottom of the calling worker's deque, runs the first task, and then pops
// the second back from the bottom unless another thread has stolen it from the top meanwhile.
// Jobs from threads outside the pool enter through the Injector, a locked FIFO.
//
// Where the parts live: the deque in work_deque.hpp, the injector in injector.hpp, the futex calls
// in futex.hpp, the search window in search_window.hpp, the shared state in pool_state.hpp. This
// file holds the worker loop, the sleep protocol and join; pool_threads.cpp starts and stops the
// threads, global_pool.cpp keeps the process-wide pool.
//
// Idle threads. A thread without work searches (own deque, the other deques, the injector) for a
// short time window (longer for a join's owner waiting for its stolen task) and then parks: it puts
// itself on the pool's list of sleepers and blocks on its own futex word. Publishing work wakes at
// most one sleeper, and only when no thread is searching, since a searching thread will find the
// work itself; a woken thread counts as searching from the moment it is chosen, so a burst of
// publications wakes one thread, which wakes the next when it finds work and sees more. A job
// handed over from outside for several threads wakes that many sleepers at once instead
// (announce_work_for). A join whose second task was stolen waits the same way, and the thief wakes
// exactly that thread when the task is done. A thread outside the pool that hands over a job blocks
// on a futex word in the job record; the worker that finishes the job makes the system call only
// when the waiter has actually gone to sleep.
//
// Why no wake-up is lost. The "searching" argument: a thread leaving the searching state
// decrements `searching` and, when it was the last searcher, looks for published work once more
// and wakes a sleeper if there is any. A publisher stores its work, then loads `searching`; all
// of these are seq_cst, so if the publisher saw a searcher, the last searcher's decrement comes
// later in the single total order, and its look comes after the publication and sees the work.
// If the publisher saw no searcher, it wakes a sleeper itself (or finds none registered, and then
// any thread still on its way to sleep registers later and sees the work in its own look after
// registering). The wake of one particular thread (the owner of a stolen join, once the task is
// done) is a plain store-then-load pairing: the waiter stores "parked" and then loads the
// condition, the waker stores the condition and then loads the waiter's word, all seq_cst, so at
// least one of them sees the other's store. Stopping the pool sets its flag and then wakes every
// sleeper under the sleep mutex, which a thread about to park holds while it registers.
// (No stand-alone fences anywhere: ThreadSanitizer does not model them.)
//
// Lifetimes. A job record lives in the stack frame of the thread that created it, and that thread
// does not leave the frame before the job is done: join waits for its second task, run_and_wait for
// its injected job. The thread that finishes a job touches the record for the last time when it
// publishes completion; anything it does afterwards (waking sleepers) goes through the pool or the
// worker, which outlive all jobs, except the futex wake of an outside waiter (see InjectedJob).
#include "platform/pool.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>

#include "platform/debug_check.hpp"
#include "platform/failure.hpp"
#include "platform/futex.hpp"
#include "platform/pool_state.hpp"
#include "platform/search_window.hpp"

namespace quilt::platform {
namespace pool_internals {

constinit thread_local Worker* current_worker = nullptr;

[[noreturn]] void pool_bookkeeping_failed() noexcept {
  write_to_stderr("quilt: the thread pool detected an unexpected failure in its own bookkeeping; aborting\n");
  std::abort();
}

}  // namespace pool_internals

using pool_internals::current_worker;
using pool_internals::InjectedJob;
using pool_internals::Job;
using pool_internals::pool_bookkeeping_failed;
using pool_internals::Worker;

ThreadPool::State::Found ThreadPool::State::find_work(Worker& self) noexcept {
  if (Job* job = self.deque.pop()) return {job, false};
  const std::size_t count = workers.size();
  if (count > 1) {
    const std::size_t first = self.next_victim(count);
    for (std::size_t k = 0; k < count; ++k) {
      Worker& victim = *workers[(first + k) % count];
      if (&victim == &self) continue;
      if (Job* job = victim.deque.steal()) return {job, true};
    }
  }
  return {injector.try_pop(), true};
}

bool ThreadPool::State::work_visible() const noexcept {
  if (injector.holds_work()) return true;
  for (const auto& worker : workers) {
    if (worker->deque.holds_work()) return true;
  }
  return false;
}

void ThreadPool::State::announce_work() noexcept {
  if (searching.load(std::memory_order_seq_cst) != 0) return;
  if (sleeping.load(std::memory_order_seq_cst) == 0) return;
  Worker* chosen = nullptr;
  {
    std::lock_guard lock(sleep_mutex);
    // Looked at again under the lock: another publisher may have woken a thread meanwhile, and
    // that thread (counted as searching) will find this work as well.
    if (sleepers.empty() || searching.load(std::memory_order_seq_cst) != 0) return;
    chosen = sleepers.back();
    choose_to_wake(*chosen);
  }
  // Outside the lock, so the woken thread does not run into it held; the worker outlives this.
  futex_wake_one(&chosen->parking);
}

void ThreadPool::State::announce_work_for(std::size_t count) noexcept {
  // The chain of announce_work alone (each woken thread wakes the next once it has found work)
  // costs a whole wake-up per thread in turn, one after another, and stalls
  // for as long as the woken thread waits for a processor, since a woken thread counts as
  // searching and no publisher wakes anyone while one searches. Waking them together costs the
  // calling thread a system call per thread instead. Every sleeper chosen here counts as
  // searching, as in announce_work, so the argument that no wake-up is lost is unchanged: this
  // only wakes more threads sooner.
  const std::uint32_t already = searching.load(std::memory_order_seq_cst);
  for (std::size_t woken = already; woken < count; ++woken) {
    if (sleeping.load(std::memory_order_seq_cst) == 0) return;
    Worker* chosen = nullptr;
    {
      std::lock_guard lock(sleep_mutex);
      if (sleepers.empty()) return;
      chosen = sleepers.back();
      choose_to_wake(*chosen);
    }
    // Outside the lock, as in announce_work.
    futex_wake_one(&chosen->parking);
  }
  // Searching threads were there already, so none was woken: they find the job themselves.
}

void ThreadPool::State::wake_if_parked(Worker& worker) noexcept {
  if (worker.parking.load(std::memory_order_seq_cst) != Worker::parked) return;
  {
    std::lock_guard lock(sleep_mutex);
    // relaxed under the lock: every change to parked or from it is made under it.
    if (worker.parking.load(std::memory_order_relaxed) != Worker::parked) return;
    choose_to_wake(worker);
  }
  futex_wake_one(&worker.parking);
}

void ThreadPool::State::wake_all() noexcept {
  std::lock_guard lock(sleep_mutex);
  while (!sleepers.empty()) {
    Worker& worker = *sleepers.back();
    choose_to_wake(worker);
    // Under the lock, which is rare enough here (stopping the pool) not to matter.
    futex_wake_one(&worker.parking);
  }
}

void ThreadPool::State::remove_sleeper(Worker& worker) noexcept {
  // Callers act only on a thread whose word says parked, and such a thread is on the list at its
  // sleeper_index (the two change together under the lock): the swap below relies on that.
  QUILT_DEBUG_CHECK(worker.sleeper_index < sleepers.size() && sleepers[worker.sleeper_index] == &worker,
                    "a thread taken off the sleeper list was not on it");
  QUILT_DEBUG_CHECK(worker.parking.load(std::memory_order_relaxed) == Worker::parked,
                    "a thread on the sleeper list does not say parked");
  Worker* last = sleepers.back();
  sleepers[worker.sleeper_index] = last;
  last->sleeper_index = worker.sleeper_index;
  sleepers.pop_back();
  const std::uint32_t sleeping_before = sleeping.fetch_sub(1, std::memory_order_seq_cst);
  QUILT_DEBUG_CHECK(sleeping_before == sleepers.size() + 1, "the sleeping count differs from the sleeper list");
}

void ThreadPool::State::choose_to_wake(Worker& worker) noexcept {
  remove_sleeper(worker);
  // Counted as searching before it runs: publishers from now on leave the waking to it.
  searching.fetch_add(1, std::memory_order_seq_cst);
  worker.parking.store(Worker::woken, std::memory_order_release);
}

std::uint32_t ThreadPool::State::drop_searcher() noexcept {
  const std::uint32_t before = searching.fetch_sub(1, std::memory_order_seq_cst);
  // Every decrement undoes an increment made for the same thread: by itself when it started or
  // resumed searching, or by the waker that chose it. A wrapped count would read as a searcher
  // forever, and publishers would never wake anyone. (No upper bound to check: a thread chosen
  // between registering as a sleeper and its own decrement counts twice for that moment.)
  QUILT_DEBUG_CHECK(before != 0, "a thread left the search without being counted as searching");
  return before;
}

void ThreadPool::State::leave_search() noexcept {
  // The last searcher to leave looks once more, for work published while the publisher still
  // counted on it (top of the file), and passes it on to a sleeper.
  if (drop_searcher() == 1 && work_visible()) announce_work();
}

// Parks the calling thread until a waker chooses it, or returns at once when work or `done`
// turns up during its last look. Entered and left counted as searching.
template <class Done>
void ThreadPool::State::park(Worker& self, Done& done) {
  {
    std::lock_guard lock(sleep_mutex);
    QUILT_DEBUG_CHECK(self.parking.load(std::memory_order_relaxed) == Worker::awake,
                      "a thread parks that is still parked or woken");
    // Each worker is on the list at most once, so the capacity reserved at start suffices.
    QUILT_DEBUG_CHECK(sleepers.size() < workers.size(), "more sleepers than the pool has threads");
    self.sleeper_index = sleepers.size();
    sleepers.push_back(&self);  // within the reserved capacity
    self.parking.store(Worker::parked, std::memory_order_seq_cst);
    const std::uint32_t sleeping_before = sleeping.fetch_add(1, std::memory_order_seq_cst);
    QUILT_DEBUG_CHECK(sleeping_before + 1 == sleepers.size(), "the sleeping count differs from the sleeper list");
  }
  // Registered first, then no longer searching, then the last look: whatever was published before
  // the look is seen by it, whatever after finds this thread on the list.
  drop_searcher();
  if (done() || work_visible()) {
    std::lock_guard lock(sleep_mutex);
    if (self.parking.load(std::memory_order_relaxed) == Worker::parked) {
      remove_sleeper(self);
      searching.fetch_add(1, std::memory_order_seq_cst);
      // Under the lock, together with the removal: a waker must never find "parked" on a thread
      // that is off the list. relaxed: wakers read it under the lock or only compare it to parked.
      self.parking.store(Worker::awake, std::memory_order_relaxed);
      return;
    }
    // Otherwise a waker got here first and counted this thread as searching already.
  } else {
    while (self.parking.load(std::memory_order_acquire) == Worker::parked) futex_wait(self.parking, Worker::parked);
  }
  // Only a waker ends a park this way, and only after taking this thread off the list.
  QUILT_DEBUG_CHECK(self.parking.load(std::memory_order_relaxed) == Worker::woken,
                    "a parked thread resumed without a waker choosing it");
  // From woken, which no waker acts on. relaxed: only this thread touches its word until it parks
  // again under the lock.
  self.parking.store(Worker::awake, std::memory_order_relaxed);
}

// Runs jobs from anywhere until `done()` holds: searches for work for a while, then parks.
template <class Done>
void ThreadPool::State::work_until(Worker& self, Done done, std::chrono::microseconds search_length) {
  searching.fetch_add(1, std::memory_order_seq_cst);
  SearchWindow window(search_length);
  for (;;) {
    if (done()) break;
    if (const Found found = find_work(self); found.job != nullptr) {
      leave_search();
      found.job->execute(*found.job, found.migrated);
      searching.fetch_add(1, std::memory_order_seq_cst);
      window.restart();
      continue;
    }
    if (!window.idle_round_closes()) continue;
    park(self, done);
    window.restart();
  }
  leave_search();
}

void ThreadPool::State::work_until_stopped(Worker& self) {
  work_until(self, [this] { return stopping.load(std::memory_order_seq_cst); }, idle_search_length);
}

namespace {

// The second task of a join.
struct JoinJob : Job {
  FunctionRef<void(bool)> task;
  Worker* owner;               // the worker whose join this is; it waits for `done`
  std::exception_ptr failure;  // written by the executing thread before `done`
  bool migrated = false;       // likewise
  // Completion, published last with seq_cst: the owner may be about to park, and its look at
  // `done` after it stored "parked" pairs with the executing thread's load of its word after this
  // store (top of the file). The owner's seq_cst load also acquires `failure` and `migrated`.
  std::atomic<bool> done{false};

  JoinJob(FunctionRef<void(bool)> job_task, Worker* job_owner) noexcept : Job{&run}, task(job_task), owner(job_owner) {}

  static void run(Job& base, bool was_migrated) noexcept {
    auto& job = static_cast<JoinJob&>(base);
    Worker& owner = *job.owner;  // read before `done`: the record may vanish after it
    job.migrated = was_migrated;
    try {
      job.task(was_migrated);
    } catch (...) {
      job.failure = std::current_exception();
    }
    job.done.store(true, std::memory_order_seq_cst);
    // Only a stolen job can have an owner that waits for it.
    if (was_migrated) owner.pool->wake_if_parked(owner);
  }

  // Runs the task on the owner's own thread, which then reads the outcome itself: nothing needs
  // publishing, which spares every join that nobody stole a seq_cst store.
  void run_here() noexcept {
    try {
      task(false);
    } catch (...) {
      failure = std::current_exception();
    }
  }
};

}  // namespace

std::size_t ThreadPool::thread_count() const noexcept { return state_->workers.size(); }

bool ThreadPool::is_member_thread() const noexcept {
  return current_worker != nullptr && current_worker->pool == state_.get();
}

void ThreadPool::run_and_wait(FunctionRef<void(bool migrated)> job, std::size_t helpers) {
  if (is_member_thread()) {
    job(true);
    return;
  }
  InjectedJob injected(job);
  state_->injector.push(&injected);
  if (helpers > 1) {
    state_->announce_work_for(helpers);
  } else {
    state_->announce_work();
  }
  injected.wait();
  if (injected.failure) std::rethrow_exception(injected.failure);
}

bool ThreadPool::join(FunctionRef<void()> first, FunctionRef<void(bool migrated)> second) {
  if (!is_member_thread()) {
    bool migrated = false;
    run_and_wait([&](bool) { migrated = join(first, second); });
    return migrated;
  }
  Worker& self = *current_worker;
  State& state = *state_;

  JoinJob job(second, &self);
  const bool offered = self.deque.push(&job);
  if (offered) state.announce_work();

  std::exception_ptr first_failure;
  try {
    first();
  } catch (...) {
    first_failure = std::current_exception();
  }

  if (!offered) {
    job.run_here();
  } else {
    // Joins nested in `first` have all finished and taken their own jobs off the deque, so its
    // bottom holds `job` unless a thief took it.
    Job* popped = self.deque.pop();
    if (popped == &job) {
      job.run_here();
    } else if (popped != nullptr) {
      pool_bookkeeping_failed();
    } else {
      state.work_until(self, [&] { return job.done.load(std::memory_order_seq_cst); }, state.join_search_length);
      // Only a thief takes a job off the top, and find_work runs what it steals as migrated.
      QUILT_DEBUG_CHECK(job.migrated, "a join's stolen second task did not run as migrated");
    }
  }

  if (first_failure) std::rethrow_exception(first_failure);
  if (job.failure) std::rethrow_exception(job.failure);
  return job.migrated;
}

}  // namespace quilt::platform
