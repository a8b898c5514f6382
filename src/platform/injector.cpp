#include "platform/injector.hpp"

#include "platform/debug_check.hpp"

namespace quilt::platform::pool_internals {

void InjectedJob::run(Job& base, bool migrated) noexcept {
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

void InjectedJob::wait() noexcept {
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
  // Idle threads see queued jobs only through the flag, so it must say nonempty whenever one is.
  QUILT_DEBUG_CHECK(nonempty_.load(std::memory_order_relaxed) == (head_ != nullptr),
                    "the injector's nonempty flag disagrees with its queue");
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

}  // namespace quilt::platform::pool_internals
