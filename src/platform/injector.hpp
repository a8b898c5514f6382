// Jobs handed over to the pool by threads outside it: the record the outside thread blocks on
// until its job is finished, and the queue the pool's threads take such jobs from.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>

#include "platform/function_ref.hpp"
#include "platform/futex.hpp"
#include "platform/pool_job.hpp"

namespace quilt::platform::pool_internals {

// A job handed over by a thread outside the pool, which blocks on `state` until it is finished.
struct InjectedJob : Job {
  // Values of `state`.
  static constexpr std::uint32_t pending = 0;  // not finished; the creator does not sleep
  static constexpr std::uint32_t waiting = 1;  // not finished; the creator sleeps (or is about to)
  static constexpr std::uint32_t finished = 2;

  FunctionRef<void(bool)> task;
  std::exception_ptr failure;   // written by the executing thread before `state` becomes finished
  InjectedJob* next = nullptr;  // guarded by the injector's mutex
  // Written by the creator (pending to waiting, compare-and-swap with acquire) and by the
  // executing thread (to finished, exchange with release): the creator's acquire of `finished`
  // makes the failure and every write the job made visible to it.
  FutexWord state{pending};

  explicit InjectedJob(FunctionRef<void(bool)> job_task) noexcept : Job{&run}, task(job_task) {}

  static void run(Job& base, bool migrated) noexcept;

  // Called by the creator: blocks until the job is finished.
  void wait() noexcept;
};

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
  // seq_cst: it publishes work to idle threads (top of pool.cpp).
  std::atomic<bool> nonempty_{false};
};

}  // namespace quilt::platform::pool_internals
