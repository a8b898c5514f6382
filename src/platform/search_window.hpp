// How long an idle pool thread searches for work before it parks.
//
// Measured on a 15-processor virtual machine: waking a parked thread costs the waker a system call
// of 1.5–5 µs and the woken thread 9–10 µs before it runs (its processor has halted and has to be
// interrupted back into the guest). An interpreter loop that calls back-to-back leaves the pool
// idle for about 12 µs between two jobs, its own wake-up included. 50 µs of searching covers that
// gap plus some 35 µs of the caller's own work between calls, which saves two wake-ups (about
// 20 µs) per call; with 25 µs the pool already sleeps between calls 20 µs apart. Calls further
// apart pay the wake-ups whatever the window, which then only costs processor time: about 50 µs
// per thread that took part in the last job.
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

// The window of one search: open from construction or the last restart until search_length has
// passed.
class SearchWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds search_length{50};
  // Rounds of searching between two looks at the clock: a round is a pause and a look at every
  // deque (a few hundred nanoseconds), so the window is kept to within a few microseconds without
  // reading the clock all the time (which is a system call where the clock has no fast path).
  static constexpr unsigned rounds_per_clock_check = 8;

  SearchWindow() noexcept { restart(); }

  // After the thread found work or woke up: a whole window again.
  void restart() noexcept {
    deadline_ = Clock::now() + search_length;
    idle_rounds_ = 0;
  }

  // Ends a round that found nothing: pauses, then tells whether the window has closed.
  bool idle_round_closes() noexcept {
    cpu_relax();
    return ++idle_rounds_ % rounds_per_clock_check == 0 && Clock::now() >= deadline_;
  }

 private:
  Clock::time_point deadline_;
  unsigned idle_rounds_ = 0;
};

}  // namespace quilt::platform
