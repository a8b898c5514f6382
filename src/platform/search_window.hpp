// How long an idle pool thread searches for work before it parks, and how it waits meanwhile.
//
// Measured on a 15-processor virtual machine. Waking a parked thread costs the waker a system call
// of 1.5–5 µs and the woken thread 9–10 µs before it runs (its processor has halted and has to be
// interrupted back into the guest); for a whole pool the wake-ups add up: a copy of 256 KiB on 15
// threads took 34 µs back to back and 93 µs after 2 ms idle, one of 4 MiB 153 and 352 µs. Two
// kinds of waits are longer than a few tens of microseconds and shorter than a millisecond:
// - an interpreter between two calls: a loop of sliding_window runs 200–450 µs of its own
//   between two native calls;
// - the owner of a join whose second task was stolen, for as long as that task runs.
// A thread that parked in such a wait is woken for the next job, or for the join's end, at that
// price. So a thread searches for a millisecond (default_search_length, pool.hpp): for the first
// 50 µs (pause_length) pausing between rounds, afterwards yielding its processor in every round, so
// that a thread with work of its own on that processor runs first: the interpreter's thread, or
// the threads of a model it calls. Pausing a whole millisecond did not work: 15 spinning threads
// beside the interpreter's one on 15 processors made sliding_window no faster (108–114 ms against
// 106–112 with a window of 50 µs), while yielding after 50 µs made it 82–93 ms. The same window
// took a fold_add of 3x1024x1024 on 15 threads from 2.4–3.4 ms to 1.2–1.3 ms.
//
// The price is processor time: up to a millisecond per thread that took part in the last job,
// spent mostly in yields. Where a CPU quota bounds the process, that time counts against the
// quota as much as the work does, and such a pool searches for pause_length only
// (quota_search_length, pool_settings.hpp).
#pragma once

#include <sched.h>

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

// The window of one search: open from construction or the last restart until its length has
// passed; its rounds pause for the first pause_length of it and yield the processor afterwards.
class SearchWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds pause_length{50};
  // Rounds of searching between two looks at the clock: a round is a pause and a look at every
  // deque (a few hundred nanoseconds), so the window is kept to within a few microseconds without
  // reading the clock all the time (which is a system call where the clock has no fast path).
  static constexpr unsigned rounds_per_clock_check = 8;

  explicit SearchWindow(std::chrono::microseconds length) noexcept : length_(length) { restart(); }

  // After the thread found work or woke up: a whole window again, pausing first.
  void restart() noexcept {
    const Clock::time_point now = Clock::now();
    yield_from_ = now + pause_length;
    deadline_ = now + length_;
    yielding_ = false;
    idle_rounds_ = 0;
  }

  // Ends a round that found nothing: pauses or yields, then tells whether the window has closed.
  bool idle_round_closes() noexcept {
    if (yielding_) {
      sched_yield();
    } else {
      cpu_relax();
    }
    if (++idle_rounds_ % rounds_per_clock_check != 0) return false;
    const Clock::time_point now = Clock::now();
    yielding_ = now >= yield_from_;
    return now >= deadline_;
  }

 private:
  std::chrono::microseconds length_;
  Clock::time_point yield_from_;
  Clock::time_point deadline_;
  bool yielding_ = false;
  unsigned idle_rounds_ = 0;
};

}  // namespace quilt::platform
