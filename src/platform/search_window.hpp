// How long an idle pool thread searches for work before it parks.
//
// Between jobs (idle_search_length): waking a parked thread costs the waker a system call and
// the woken thread far longer before it runs (its processor may have halted, and under a
// hypervisor has to be interrupted back into the guest). An interpreter loop that calls
// back-to-back leaves the pool idle only briefly between two jobs, its own wake-up included. A
// window of a few tens of microseconds covers that gap plus some of the caller's own work
// between calls, and saves the wake-ups of each call; calls further apart pay the wake-ups
// whatever the window, which then only costs processor time for each thread that took part in
// the last job.
//
// A join's owner whose second task was stolen (default_join_search_length, pool.hpp): it waits for
// a task that is running at that moment, and the job it belongs to goes on only once the owner has
// it back. A parked owner is woken by the thief, and that wake-up lies on the path of the whole
// job, at every level of its tree of joins. So the owner searches for a millisecond, taking up
// other pieces meanwhile, and parks only for a task that runs longer than that (bench/ has the
// folds and sliding windows that measure it). A whole millisecond between jobs as well was tried
// and dropped: a caller whose work between calls runs threads of its own (a BLAS matrix product)
// competed with the searching threads and became several times slower. Where a CPU quota bounds
// the process, an owner's search counts against the quota as much as the pieces do, and it
// searches for idle_search_length only (PoolConfig).
#pragma once

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quilt::platform {

// The pause between two rounds of searching: it tells the processor that this is a spin loop, so
// a sibling hardware thread gets the core meanwhile and leaving the loop costs no pipeline flush.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

inline constexpr std::chrono::microseconds idle_search_length{50};

// The window of one search: open from construction or the last restart until its length has
// passed.
class SearchWindow {
 public:
  using Clock = std::chrono::steady_clock;
  // Rounds of searching between two looks at the clock: a round is a pause and a look at every
  // deque (a few hundred nanoseconds), so the window is kept to within a few microseconds without
  // reading the clock all the time (which is a system call where the clock has no fast path).
  static constexpr unsigned rounds_per_clock_check = 8;

  explicit SearchWindow(std::chrono::microseconds length) noexcept : length_(length) { restart(); }

  // After the thread found work or woke up: a whole window again.
  void restart() noexcept {
    deadline_ = Clock::now() + length_;
    idle_rounds_ = 0;
  }

  // Ends a round that found nothing: pauses, then tells whether the window has closed.
  bool idle_round_closes() noexcept {
    cpu_relax();
    return ++idle_rounds_ % rounds_per_clock_check == 0 && Clock::now() >= deadline_;
  }

 private:
  std::chrono::microseconds length_;
  Clock::time_point deadline_;
  unsigned idle_rounds_ = 0;
};

}  // namespace quilt::platform
