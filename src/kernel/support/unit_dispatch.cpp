#include "kernel/support/unit_dispatch.hpp"

#include <algorithm>
#include <cstddef>

#if defined(QUILT_DEBUG_CHECKS)
#include <atomic>
#endif

#include "platform/debug_check.hpp"

namespace quilt::kernel {
namespace {

using u64 = std::uint64_t;

// Lives on the calling thread's stack; every piece reaches it by reference. That is safe because
// the calling thread does not leave dispatch_units before every piece has finished.
class UnitDispatch {
 public:
  UnitDispatch(platform::ThreadPool& pool, u64 unit_count, platform::FunctionRef<void(u64, u64)> compute_units) noexcept
      : pool_(pool), thread_count_(pool.thread_count()), unit_count_(unit_count), compute_units_(compute_units) {}

  // The root piece [0, m) starts with budget T; m ≥ 2 and T ≥ 1, so it always splits, and the
  // pair is handed to the pool as one job. The calling thread wakes the threads and then only waits.
  void run_root() const {
    auto root_pair = [&](bool job_migrated) { split(0, unit_count_, thread_count_ / 2, job_migrated); };
    // Every thread can get a piece: they are woken together rather than each by the one before.
    pool_.run_and_wait(root_pair, static_cast<std::size_t>(std::min<u64>(thread_count_, unit_count_)));
#if defined(QUILT_DEBUG_CHECKS)
    // Every piece has finished, and the pieces are disjoint and non-empty: they cover the units
    // exactly once only if they were handed exactly m of them.
    QUILT_DEBUG_CHECK(units_handed_out_.load(std::memory_order_relaxed) == unit_count_,
                      "the pieces of a dispatch cover its units exactly once");
#endif
  }

 private:
  // Runs [begin, end) as the pair of its two halves, each starting with `budget`. The first half
  // runs here and counts as migrated only when the pair itself arrived from elsewhere (the
  // handed-over job); the second counts as migrated also when another thread took it up.
  void split(u64 begin, u64 end, std::size_t budget, bool pair_migrated) const {
    const u64 middle = begin + (end - begin) / 2;
    // Both halves keep at least one unit, so no piece is ever empty.
    QUILT_DEBUG_CHECK(begin < middle && middle < end, "a split piece has at least two units");
    auto first_half = [&] { run_piece(begin, middle, budget, pair_migrated); };
    auto second_half = [&](bool taken_by_other_thread) {
      run_piece(middle, end, budget, pair_migrated || taken_by_other_thread);
    };
    // join waits for both halves and then rethrows the first half's failure before the second's:
    // the lower units' failure wins at every level, so the lowest failing unit reaches the caller.
    pool_.join(first_half, second_half);
  }

  void run_piece(u64 begin, u64 end, std::size_t budget, bool migrated) const {
    if (end - begin >= 2) {
      if (migrated) {
        split(begin, end, std::max(thread_count_, budget / 2), false);
        return;
      }
      if (budget > 0) {
        split(begin, end, budget / 2, false);
        return;
      }
    }
    QUILT_DEBUG_CHECK(begin < end && end <= unit_count_, "a piece is a non-empty range of the dispatch's units");
#if defined(QUILT_DEBUG_CHECKS)
    units_handed_out_.fetch_add(end - begin, std::memory_order_relaxed);
#endif
    compute_units_(begin, end);
  }

  platform::ThreadPool& pool_;
  std::size_t thread_count_;
  u64 unit_count_;
  platform::FunctionRef<void(u64, u64)> compute_units_;
#if defined(QUILT_DEBUG_CHECKS)
  // The pool's completion of the root job orders every piece's count before the final read.
  mutable std::atomic<u64> units_handed_out_{0};
#endif
};

}  // namespace

void dispatch_units(platform::ThreadPool& pool, u64 unit_count, platform::FunctionRef<void(u64, u64)> compute_units) {
  if (unit_count == 0) return;
  if (unit_count == 1) {
    // A single unit is not worth a hand-over: the calling thread computes it.
    compute_units(0, 1);
    return;
  }
  UnitDispatch(pool, unit_count, compute_units).run_root();
}

void dispatch_units_unless_small(platform::ThreadPool& pool, u64 unit_count, u64 read, u64 written,
                                 platform::FunctionRef<void(u64, u64)> compute_units) {
  if (unit_count != 0 && computed_on_calling_thread(read, written)) {
    compute_units(0, unit_count);
    return;
  }
  dispatch_units(pool, unit_count, compute_units);
}

}  // namespace quilt::kernel
