// The work-stealing thread pool.
//
// Structure. Every pool thread (a Worker) owns a fixed-capacity Chase–Lev deque. join pushes its
// second task onto the bottom of the calling worker's deque, runs the first task, and then pops
// the second back from the bottom unless another thread has stolen it from the top meanwhile.
// Jobs from threads outside the pool enter through the Injector, a locked FIFO.
//
// Idle threads. A thread without work searches (own deque, the other deques, the injector) for a
// short time window and then parks: it puts itself on the pool's list of sleepers and blocks on
// its own futex word. Publishing work wakes at most one sleeper, and only when no thread is
// searching, since a searching thread will find the work itself; a woken thread counts as
// searching from the moment it is chosen, so a burst of publications wakes one thread, which
// wakes the next when it finds work and sees more. A join whose second task was stolen waits the
// same way, and the thief wakes exactly that thread when the task is done. A thread outside the
// pool that hands over a job blocks on a futex word in the job record; the worker that finishes
// the job makes the system call only when the waiter has actually gone to sleep.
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

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "platform/failure.hpp"
#include "platform/pool_settings.hpp"

namespace quilt::platform {
namespace {

[[noreturn]] void pool_bookkeeping_failed() noexcept {
  write_to_stderr("quilt: the thread pool detected an unexpected failure in its own bookkeeping; aborting\n");
  std::abort();
}

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// ---------------------------------------------------------------------------------------------
// Blocking on a 32-bit word (Linux futex)
//
// std::atomic<T>::wait is not used: the standard library spins before it blocks, and the thread
// that hands over a job must not spin while it waits. Private futexes: the pool never shares
// memory with another process.

using FutexWord = std::atomic<std::uint32_t>;
static_assert(sizeof(FutexWord) == sizeof(std::uint32_t) && FutexWord::is_always_lock_free,
              "the kernel reads the word as a plain 32-bit integer");

// Blocks while `word` holds `expected`. Returns on a wake-up, at once when the word already
// differs, or spuriously (a signal): callers re-check their condition in a loop.
void futex_wait(FutexWord& word, std::uint32_t expected) noexcept {
  (void)syscall(SYS_futex, static_cast<void*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Wakes one thread blocked on `word`. The kernel uses only the address, never the memory behind
// it, so the word may already be gone; a waiter that reused the address wakes spuriously, which
// every futex waiter (ours and the C library's) tolerates.
void futex_wake_one(FutexWord* word) noexcept {
  (void)syscall(SYS_futex, static_cast<void*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// ---------------------------------------------------------------------------------------------
// How long an idle thread searches before it parks.
//
// Measured on a 15-processor virtual machine: waking a parked thread costs the waker a system call
// of 1.5–5 µs and the woken thread 9–10 µs before it runs (its processor has halted and has to be
// interrupted back into the guest). An interpreter loop that calls back-to-back leaves the pool
// idle for about 12 µs between two jobs, its own wake-up included. 50 µs of searching covers that
// gap plus some 35 µs of the caller's own work between calls, which saves two wake-ups (about
// 20 µs) per call; with 25 µs the pool already sleeps between calls 20 µs apart. Calls further
// apart pay the wake-ups whatever the window, which then only costs processor time: about 50 µs
// per thread that took part in the last job.
using SearchClock = std::chrono::steady_clock;
constexpr std::chrono::microseconds search_window{50};
// Rounds of searching between two looks at the clock: a round is a pause and a look at every
// deque (a few hundred nanoseconds), so the window is kept to within a few microseconds without
// reading the clock all the time (which is a system call where the clock has no fast path).
constexpr unsigned rounds_per_clock_check = 8;

// ---------------------------------------------------------------------------------------------
// Jobs

struct Job {
  // Runs the job and publishes its completion. `migrated` tells the task whether it runs on a
  // thread other than the one that created it. Never throws: task failures are captured.
  using Execute = void (*)(Job& job, bool migrated) noexcept;
  Execute execute;
};

// ---------------------------------------------------------------------------------------------
// WorkDeque: a fixed-capacity Chase–Lev deque of job pointers.
//
// The owning worker pushes and pops at the bottom; any thread steals from the top. bottom is
// written only by the owner; top only advances, by compare-and-swap. Every store to bottom is a
// release (or stronger) so that a thief's acquire load of bottom sees the job record's contents
// whichever of the owner's stores it reads; push's is seq_cst because it publishes work to idle
// threads (see the top of the file). pop's store of bottom and load of top, and steal's loads of
// top and bottom, are seq_cst: this orders the owner's claim of the last element against a
// thief's, so at most one of them gets it (the final compare-and-swap on top decides a tie).
//
// The capacity bounds the nesting depth of joins on one thread; push reports a full deque and
// join then runs its second task inline, which is always allowed.
class WorkDeque {
 public:
  bool push(Job* job) noexcept {
    const std::int64_t b = bottom_.load(std::memory_order_relaxed);
    const std::int64_t t = top_.load(std::memory_order_acquire);
    if (b - t >= static_cast<std::int64_t>(capacity)) return false;
    slots_[index(b)].store(job, std::memory_order_relaxed);
    bottom_.store(b + 1, std::memory_order_seq_cst);
    return true;
  }

  Job* pop() noexcept {
    // Certainly empty when top has reached bottom: only this thread moves bottom, and top only
    // grows, so even a stale (relaxed) top that has reached it is proof. This keeps an idle
    // thread's search free of stores, which would pull the line away from every other searcher.
    if (top_.load(std::memory_order_relaxed) >= bottom_.load(std::memory_order_relaxed)) return nullptr;
    const std::int64_t b = bottom_.load(std::memory_order_relaxed) - 1;
    bottom_.store(b, std::memory_order_seq_cst);
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    if (t > b) {  // was empty
      bottom_.store(b + 1, std::memory_order_release);
      return nullptr;
    }
    Job* job = slots_[index(b)].load(std::memory_order_relaxed);
    if (t == b) {  // the last element: a thief may be taking it right now
      if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
        job = nullptr;
      }
      bottom_.store(b + 1, std::memory_order_release);
    }
    return job;
  }

  // nullptr when empty or when another thread won the race for the top element.
  Job* steal() noexcept {
    std::int64_t t = top_.load(std::memory_order_seq_cst);
    const std::int64_t b = bottom_.load(std::memory_order_seq_cst);
    if (t >= b) return nullptr;
    // The slot may be overwritten by a later push only after top has moved past t, in which case
    // the compare-and-swap below fails and the value read here is discarded.
    Job* job = slots_[index(t)].load(std::memory_order_relaxed);
    if (!top_.compare_exchange_strong(t, t + 1, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      return nullptr;
    }
    return job;
  }

  // Whether a job is waiting here, for an idle thread's last look before it parks. seq_cst: the
  // look must come after the publications it is meant to see (top of the file). A pop in
  // progress may hide the element it is taking, which is then not waiting any more.
  bool holds_work() const noexcept {
    return top_.load(std::memory_order_seq_cst) < bottom_.load(std::memory_order_seq_cst);
  }

 private:
  static constexpr std::size_t capacity = 256;  // a power of two
  static constexpr std::size_t index(std::int64_t position) noexcept {
    return static_cast<std::size_t>(position) & (capacity - 1);
  }

  alignas(64) std::atomic<std::int64_t> top_{0};
  alignas(64) std::atomic<std::int64_t> bottom_{0};
  alignas(64) std::array<std::atomic<Job*>, capacity> slots_{};
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Pool state

namespace {

struct InjectedJob;

// Jobs handed over from threads outside the pool, first in, first out.
class Injector {
 public:
  void push(InjectedJob* job) noexcept;
  // nullptr when empty, and also when another thread holds the lock: a searching thread looks
  // again in its next round rather than block on the lock (a contended std::mutex costs system
  // calls, and a whole pool of searchers reaches for it at once when a job arrives).
  InjectedJob* try_pop() noexcept;
  bool holds_work() const noexcept { return nonempty_.load(std::memory_order_seq_cst); }

 private:
  std::mutex mutex_;
  InjectedJob* head_ = nullptr;  // guarded by mutex_
  InjectedJob* tail_ = nullptr;  // guarded by mutex_
  // Written under mutex_; read without it as a hint so idle threads need not take the lock.
  // seq_cst: it publishes work to idle threads (top of the file).
  std::atomic<bool> nonempty_{false};
};

// A job handed over by a thread outside the pool, which blocks on `state` until it is finished.
struct InjectedJob : Job {
  // Values of `state`.
  static constexpr std::uint32_t pending = 0;  // not finished; the creator does not sleep
  static constexpr std::uint32_t waiting = 1;  // not finished; the creator sleeps (or is about to)
  static constexpr std::uint32_t finished = 2;

  FunctionRef<void(bool)> task;
  std::exception_ptr failure;  // written by the executing thread before `state` becomes finished
  InjectedJob* next = nullptr;  // guarded by the injector's mutex
  // Written by the creator (pending to waiting, compare-and-swap with acquire) and by the
  // executing thread (to finished, exchange with release): the creator's acquire of `finished`
  // makes the failure and every write the job made visible to it.
  FutexWord state{pending};

  explicit InjectedJob(FunctionRef<void(bool)> job_task) noexcept : Job{&run}, task(job_task) {}

  static void run(Job& base, bool migrated) noexcept {
    auto& job = static_cast<InjectedJob&>(base);
    try {
      job.task(migrated);
    } catch (...) {
      job.failure = std::current_exception();
    }
    FutexWord* const word = &job.state;
    // The record may be gone as soon as the exchange is visible; only its address is used after
    // it, for the kernel's wake-up (see futex_wake_one). No system call when the creator has not
    // gone to sleep.
    if (word->exchange(finished, std::memory_order_release) == waiting) futex_wake_one(word);
  }

  // Called by the creator: blocks until the job is finished.
  void wait() noexcept {
    std::uint32_t seen = pending;
    // The one look at the completion before blocking, made by the compare-and-swap itself; a job
    // that is already finished costs no system call. acquire on both outcomes: see `state`.
    if (!state.compare_exchange_strong(seen, waiting, std::memory_order_acquire, std::memory_order_acquire)) {
      return;
    }
    do {
      futex_wait(state, waiting);
    } while (state.load(std::memory_order_acquire) != finished);
  }
};

void Injector::push(InjectedJob* job) noexcept {
  std::lock_guard lock(mutex_);
  job->next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = job;
  } else {
    head_ = job;
  }
  tail_ = job;
  nonempty_.store(true, std::memory_order_seq_cst);
}

InjectedJob* Injector::try_pop() noexcept {
  if (!nonempty_.load(std::memory_order_seq_cst)) return nullptr;
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return nullptr;
  InjectedJob* job = head_;
  if (job == nullptr) return nullptr;
  head_ = job->next;
  if (head_ == nullptr) {
    tail_ = nullptr;
    // relaxed under the mutex: the next push's store follows it in the flag's modification order.
    nonempty_.store(false, std::memory_order_relaxed);
  }
  return job;
}

struct Worker {
  // Values of `parking`.
  static constexpr std::uint32_t awake = 0;
  static constexpr std::uint32_t parked = 1;  // on the sleeper list; blocks (or is about to)
  static constexpr std::uint32_t woken = 2;   // taken off the list by a waker; about to run again

  WorkDeque deque;
  ThreadPool::State* pool = nullptr;
  std::uint64_t random_state = 0;  // victim selection; touched only by this worker's thread
  pthread_t thread{};
  bool started = false;  // whether `thread` exists; used only by the thread that starts and stops the pool

  // The word this thread blocks on. Changes from awake to parked and from parked back to awake
  // (withdrawing) are made by this thread, from parked to woken by a waker, all under the pool's
  // sleep mutex and together with the matching change of the sleeper list, so a word that says
  // parked belongs to a thread on the list; from woken to awake by this thread alone. Stores of
  // parked and every load outside the mutex are seq_cst (the store-then-load pairing at the top
  // of the file); the waker's store of woken is a release and the sleeper's load an acquire, so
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

// The worker whose thread this is, if any.
thread_local Worker* current_worker = nullptr;

}  // namespace

struct ThreadPool::State {
  // Fixed before the first thread starts; only read afterwards.
  std::vector<Owned<Worker>, Allocator<Owned<Worker>>> workers;
  Injector injector;
  std::atomic<bool> stopping{false};  // set once (seq_cst), by the destructor or a failed start

  // Threads awake and looking for work, including those a waker has chosen and not yet seen
  // run. Every change and every load is seq_cst (top of the file).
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
  // Wakes `worker` if it is parked: the thread that stole a join's second task calls it for the
  // join's owner once the task is done.
  void wake_if_parked(Worker& worker) noexcept;
  void wake_all() noexcept;

  void work_until_stopped(Worker& self);
  template <class Done>
  void work_until(Worker& self, Done done);

 private:
  void leave_search() noexcept;
  template <class Done>
  void park(Worker& self, Done& done);
  void remove_sleeper(Worker& worker) noexcept;  // with sleep_mutex held
  void choose_to_wake(Worker& worker) noexcept;  // with sleep_mutex held
};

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

  JoinJob(FunctionRef<void(bool)> job_task, Worker* job_owner) noexcept
      : Job{&run}, task(job_task), owner(job_owner) {}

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
  Worker* last = sleepers.back();
  sleepers[worker.sleeper_index] = last;
  last->sleeper_index = worker.sleeper_index;
  sleepers.pop_back();
  sleeping.fetch_sub(1, std::memory_order_seq_cst);
}

void ThreadPool::State::choose_to_wake(Worker& worker) noexcept {
  remove_sleeper(worker);
  // Counted as searching before it runs: publishers from now on leave the waking to it.
  searching.fetch_add(1, std::memory_order_seq_cst);
  worker.parking.store(Worker::woken, std::memory_order_release);
}

void ThreadPool::State::leave_search() noexcept {
  // The last searcher to leave looks once more, for work published while the publisher still
  // counted on it (top of the file), and passes it on to a sleeper.
  if (searching.fetch_sub(1, std::memory_order_seq_cst) == 1 && work_visible()) announce_work();
}

// Parks the calling thread until a waker chooses it, or returns at once when work or `done`
// turns up during its last look. Entered and left counted as searching.
template <class Done>
void ThreadPool::State::park(Worker& self, Done& done) {
  {
    std::lock_guard lock(sleep_mutex);
    self.sleeper_index = sleepers.size();
    sleepers.push_back(&self);  // within the reserved capacity
    self.parking.store(Worker::parked, std::memory_order_seq_cst);
    sleeping.fetch_add(1, std::memory_order_seq_cst);
  }
  // Registered first, then no longer searching, then the last look: whatever was published before
  // the look is seen by it, whatever after finds this thread on the list.
  searching.fetch_sub(1, std::memory_order_seq_cst);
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
  // From woken, which no waker acts on. relaxed: only this thread touches its word until it parks
  // again under the lock.
  self.parking.store(Worker::awake, std::memory_order_relaxed);
}

// Runs jobs from anywhere until `done()` holds: searches for work for a while, then parks.
template <class Done>
void ThreadPool::State::work_until(Worker& self, Done done) {
  searching.fetch_add(1, std::memory_order_seq_cst);
  SearchClock::time_point deadline = SearchClock::now() + search_window;
  unsigned idle_rounds = 0;
  for (;;) {
    if (done()) break;
    if (const Found found = find_work(self); found.job != nullptr) {
      leave_search();
      found.job->execute(*found.job, found.migrated);
      searching.fetch_add(1, std::memory_order_seq_cst);
      deadline = SearchClock::now() + search_window;
      idle_rounds = 0;
      continue;
    }
    cpu_relax();
    if (++idle_rounds % rounds_per_clock_check != 0 || SearchClock::now() < deadline) continue;
    park(self, done);
    deadline = SearchClock::now() + search_window;
    idle_rounds = 0;
  }
  leave_search();
}

void ThreadPool::State::work_until_stopped(Worker& self) {
  work_until(self, [this] { return stopping.load(std::memory_order_seq_cst); });
}

namespace {

extern "C" void* pool_thread_main(void* argument) {
  auto& self = *static_cast<Worker*>(argument);
  current_worker = &self;
  {
    std::lock_guard lock(self.pool->startup_mutex);
    ++self.pool->threads_running;
    self.pool->startup_progress.notify_all();
  }
  try {
    self.pool->work_until_stopped(self);
  } catch (...) {
    // Jobs capture their tasks' failures, so whatever arrives here is the pool's own.
    pool_bookkeeping_failed();
  }
  current_worker = nullptr;
  return nullptr;
}

Text thread_start_failure(std::size_t index, std::size_t count, int error) {
  char description[256];
  // The GNU strerror_r returns the description, which may or may not be in `description`.
  const char* text = strerror_r(error, description, sizeof description);
  Text cause("failed to start pool thread ");
  append_decimal(cause, index + 1);
  cause += " of ";
  append_decimal(cause, count);
  cause += ": ";
  cause += text;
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
    if (worker->started) pthread_join(worker->thread, nullptr);
  }
}

}  // namespace

ThreadPool::ThreadPool(Owned<State> state) noexcept : state_(std::move(state)) {}

ThreadPool::~ThreadPool() { stop_threads(*state_); }

PoolStart ThreadPool::start(const PoolConfig& config) {
  const std::size_t count = config.thread_count == 0 ? 1 : config.thread_count;
  auto state = make_owned<State>();
  state->workers.reserve(count);
  state->sleepers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto worker = make_owned<Worker>();
    worker->pool = state.get();
    worker->random_state = 0x9E3779B97F4A7C15ULL * (i + 1);
    state->workers.push_back(std::move(worker));
  }

  pthread_attr_t attributes;
  if (int error = pthread_attr_init(&attributes); error != 0) {
    return PoolStart{nullptr, thread_start_failure(0, count, error)};
  }
  const std::size_t stack_size = std::max(config.stack_size, system_minimum_stack_size());
  int error = pthread_attr_setstacksize(&attributes, stack_size);
  std::size_t failed_index = 0;
  // Every Worker exists before the first thread starts: threads steal from all of them.
  for (std::size_t i = 0; error == 0 && i < count; ++i) {
    Worker& worker = *state->workers[i];
    error = pthread_create(&worker.thread, &attributes, pool_thread_main, &worker);
    if (error == 0) {
      worker.started = true;
    } else {
      failed_index = i;
    }
  }
  pthread_attr_destroy(&attributes);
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

std::size_t ThreadPool::thread_count() const noexcept { return state_->workers.size(); }

bool ThreadPool::is_member_thread() const noexcept {
  return current_worker != nullptr && current_worker->pool == state_.get();
}

void ThreadPool::run_and_wait(FunctionRef<void(bool migrated)> job) {
  if (is_member_thread()) {
    job(true);
    return;
  }
  InjectedJob injected(job);
  state_->injector.push(&injected);
  state_->announce_work();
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
      state.work_until(self, [&] { return job.done.load(std::memory_order_seq_cst); });
    }
  }

  if (first_failure) std::rethrow_exception(first_failure);
  if (job.failure) std::rethrow_exception(job.failure);
  return job.migrated;
}

// ---------------------------------------------------------------------------------------------
// The process-wide pool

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
  bool attempted = false;        // guarded by creation_mutex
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
[[maybe_unused]] const int fork_handler_registration = pthread_atfork(nullptr, nullptr, &forget_pool_in_child);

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
  PoolStart started = ThreadPool::start(PoolConfig{settings.thread_count, settings.stack_size});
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
