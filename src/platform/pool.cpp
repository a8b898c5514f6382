// The work-stealing thread pool.
//
// Structure. Every pool thread (a Worker) owns a fixed-capacity Chase–Lev deque. join pushes its
// second task onto the bottom of the calling worker's deque, runs the first task, and then pops
// the second back from the bottom unless another thread has stolen it from the top meanwhile.
// Jobs from threads outside the pool enter through the Injector, a locked FIFO. Idle threads look
// for work (own deque, then the other deques, then the injector), spin briefly, and then sleep on
// the pool's Notifier until new work or a finished job is announced.
//
// Lifetimes. A job record lives in the stack frame of the thread that created it, and that thread
// does not leave the frame before the job is done: join waits for its second task, run_and_wait for
// its injected job. The thread that finishes a job touches the record for the last time when it
// publishes completion; anything it does afterwards (waking sleepers) goes through the pool, which
// outlives all jobs.
#include "platform/pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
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
// Jobs

struct Job {
  // Runs the job and publishes its completion. `migrated` tells the task whether it runs on a
  // thread other than the one that created it. Never throws: task failures are captured.
  using Execute = void (*)(Job& job, bool migrated) noexcept;
  Execute execute;
};

// ---------------------------------------------------------------------------------------------
// Notifier: sleeping without lost wake-ups (an event count).
//
// A thread about to sleep calls prepare_wait, then checks once more for work (or for the job it
// waits on), and only then commit_wait. A thread that publishes work or completes a job calls
// notify after publishing. Publishing stores (a deque's bottom, the injector's flag, a job's
// completion, the stop flag), the checks' loads of them, and both accesses to `waiters_` are
// seq_cst, so they fall into one total order: if notify's load of `waiters_` misses the waiter's
// increment, the increment and the waiter's re-check come after the publication, and the re-check
// sees the work. Otherwise notify bumps the epoch. A waiter whose key predates a bump never
// blocks on it, because commit_wait compares the epoch under the mutex that the bump is made
// under. (No stand-alone fences: ThreadSanitizer does not model them.)
class Notifier {
 public:
  std::uint64_t prepare_wait() noexcept {
    waiters_.fetch_add(1, std::memory_order_seq_cst);
    // acquire: a key that already includes a bump also sees the work published before the bump,
    // so the caller's re-check finds it.
    return epoch_.load(std::memory_order_acquire);
  }

  // relaxed: leaving early only makes notify's bump unnecessary, never missing.
  void cancel_wait() noexcept { waiters_.fetch_sub(1, std::memory_order_relaxed); }

  void commit_wait(std::uint64_t key) {
    std::unique_lock lock(mutex_);
    // relaxed suffices under the mutex: the bump is made while holding it.
    while (epoch_.load(std::memory_order_relaxed) == key) wake_.wait(lock);
    lock.unlock();
    waiters_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Wakes one sleeper (`all` = false) or every sleeper; cheap when nobody sleeps.
  void notify(bool all) {
    if (waiters_.load(std::memory_order_seq_cst) == 0) return;
    {
      std::lock_guard lock(mutex_);
      // release: pairs with the acquire in prepare_wait (see there).
      epoch_.fetch_add(1, std::memory_order_release);
    }
    if (all) {
      wake_.notify_all();
    } else {
      wake_.notify_one();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<std::uint64_t> epoch_{0};    // bumped under mutex_ by notify; read by waiters
  std::atomic<std::uint32_t> waiters_{0};  // threads between prepare_wait and the end of commit/cancel
};

// ---------------------------------------------------------------------------------------------
// WorkDeque: a fixed-capacity Chase–Lev deque of job pointers.
//
// The owning worker pushes and pops at the bottom; any thread steals from the top. bottom is
// written only by the owner; top only advances, by compare-and-swap. Every store to bottom is a
// release (or stronger) so that a thief's acquire load of bottom sees the job record's contents
// whichever of the owner's stores it reads; push's is seq_cst because it publishes work to
// sleeping threads (see Notifier). pop's store of bottom and load of top, and steal's
// loads of top and bottom, are seq_cst: this orders the owner's claim of the last element against a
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
  InjectedJob* pop() noexcept;

 private:
  std::mutex mutex_;
  InjectedJob* head_ = nullptr;  // guarded by mutex_
  InjectedJob* tail_ = nullptr;  // guarded by mutex_
  // Written under mutex_; read without it as a hint so idle threads need not take the lock.
  // seq_cst: it publishes work to sleeping threads (see Notifier).
  std::atomic<bool> nonempty_{false};
};

struct InjectedJob : Job {
  FunctionRef<void(bool)> task;
  std::exception_ptr failure;  // written by the executing thread before `done`
  InjectedJob* next = nullptr;  // guarded by the injector's mutex
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;  // guarded by mutex

  explicit InjectedJob(FunctionRef<void(bool)> job_task) noexcept : Job{&run}, task(job_task) {}

  static void run(Job& base, bool migrated) noexcept {
    auto& job = static_cast<InjectedJob&>(base);
    try {
      job.task(migrated);
    } catch (...) {
      job.failure = std::current_exception();
    }
    std::lock_guard lock(job.mutex);
    job.done = true;
    // Notified under the lock: the waiter cannot leave (and end the record's lifetime) before the
    // lock is released.
    job.finished.notify_one();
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

InjectedJob* Injector::pop() noexcept {
  if (!nonempty_.load(std::memory_order_seq_cst)) return nullptr;
  std::lock_guard lock(mutex_);
  InjectedJob* job = head_;
  if (job == nullptr) return nullptr;
  head_ = job->next;
  if (head_ == nullptr) {
    tail_ = nullptr;
    nonempty_.store(false, std::memory_order_relaxed);
  }
  return job;
}

struct Worker {
  WorkDeque deque;
  ThreadPool::State* pool = nullptr;
  std::uint64_t random_state = 0;  // victim selection; touched only by this worker's thread
  pthread_t thread{};
  bool started = false;  // whether `thread` exists; used only by the thread that starts and stops the pool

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

constexpr int spin_rounds = 64;   // look for work this often before yielding
constexpr int yield_rounds = 16;  // then yield the processor this often before sleeping

}  // namespace

struct ThreadPool::State {
  // Fixed before the first thread starts; only read afterwards.
  std::vector<Owned<Worker>, Allocator<Owned<Worker>>> workers;
  Injector injector;
  Notifier notifier;
  std::atomic<bool> stopping{false};  // set once, by the destructor or a failed start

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
  void work_until_stopped(Worker& self);
  template <class Done>
  void work_until(Worker& self, Done done);
};

namespace {

// The second task of a join.
struct JoinJob : Job {
  FunctionRef<void(bool)> task;
  ThreadPool::State* pool;
  std::exception_ptr failure;  // written by the executing thread before `done`
  bool migrated = false;       // likewise
  // Completion, published last; seq_cst so that it takes part in the Notifier's ordering.
  std::atomic<bool> done{false};

  JoinJob(FunctionRef<void(bool)> job_task, ThreadPool::State* job_pool) noexcept
      : Job{&run}, task(job_task), pool(job_pool) {}

  static void run(Job& base, bool was_migrated) noexcept {
    auto& job = static_cast<JoinJob&>(base);
    ThreadPool::State& pool = *job.pool;  // read before `done`: the record may vanish after it
    job.migrated = was_migrated;
    try {
      job.task(was_migrated);
    } catch (...) {
      job.failure = std::current_exception();
    }
    job.done.store(true, std::memory_order_seq_cst);
    // The owner may be asleep waiting for this job; all sleepers are woken because the Notifier
    // does not know which one it is. This happens only for stolen jobs.
    if (was_migrated) pool.notifier.notify(true);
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
  return {injector.pop(), true};
}

// Runs jobs from anywhere until `done()` holds, sleeping when there are none.
template <class Done>
void ThreadPool::State::work_until(Worker& self, Done done) {
  int idle_rounds = 0;
  while (!done()) {
    if (const Found found = find_work(self); found.job != nullptr) {
      found.job->execute(*found.job, found.migrated);
      idle_rounds = 0;
      continue;
    }
    if (idle_rounds < spin_rounds) {
      ++idle_rounds;
      cpu_relax();
      continue;
    }
    if (idle_rounds < spin_rounds + yield_rounds) {
      ++idle_rounds;
      sched_yield();
      continue;
    }
    const std::uint64_t key = notifier.prepare_wait();
    if (done()) {
      notifier.cancel_wait();
      break;
    }
    if (const Found found = find_work(self); found.job != nullptr) {
      notifier.cancel_wait();
      found.job->execute(*found.job, found.migrated);
      idle_rounds = 0;
      continue;
    }
    notifier.commit_wait(key);
    idle_rounds = 0;
  }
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

std::size_t system_minimum_stack() noexcept {
  const long minimum = sysconf(_SC_THREAD_STACK_MIN);
  return minimum > 0 ? static_cast<std::size_t>(minimum) : static_cast<std::size_t>(PTHREAD_STACK_MIN);
}

// Stops and joins every started thread of a pool.
void stop_threads(ThreadPool::State& state) noexcept {
  state.stopping.store(true, std::memory_order_seq_cst);
  state.notifier.notify(true);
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
  const std::size_t stack_size = std::max(config.stack_size, system_minimum_stack());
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
  state_->notifier.notify(false);
  std::unique_lock lock(injected.mutex);
  injected.finished.wait(lock, [&] { return injected.done; });
  lock.unlock();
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

  JoinJob job(second, &state);
  const bool offered = self.deque.push(&job);
  if (offered) state.notifier.notify(false);

  std::exception_ptr first_failure;
  try {
    first();
  } catch (...) {
    first_failure = std::current_exception();
  }

  if (!offered) {
    JoinJob::run(job, false);
  } else {
    // Joins nested in `first` have all finished and taken their own jobs off the deque, so its
    // bottom holds `job` unless a thief took it.
    Job* popped = self.deque.pop();
    if (popped == &job) {
      JoinJob::run(job, false);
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
