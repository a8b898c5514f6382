#include "kernel/fold_add.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "kernel/gather.hpp"
#include "platform/failure.hpp"
#include "platform/float_environment.hpp"

namespace quilt::kernel {
namespace {

constexpr std::string_view divide_by_zero = "attempt to divide by zero";
constexpr std::string_view zero_chunk_size = "chunk_size must not be zero";

// Distributes the rows of one call over the pool by recursive halving, with the adaptive split
// budget of a work-stealing data-parallel runtime: a piece is split only while it has at least two
// rows and budget left; the budget halves at every split, and a piece that another thread took up
// gets it renewed to at least the thread count, so work keeps dividing where threads come for it.
//
// Lives on the calling thread's stack; every piece reaches it (and the row context) by reference.
// That is safe because the calling thread does not leave run() before every piece has finished.
template <class Element>
class RowDispatch {
 public:
  RowDispatch(const RowContext<Element>& context, MutView<Element> out, u64 row_length, u64 row_count,
              platform::ThreadPool& pool, std::size_t thread_count) noexcept
      : context_(context),
        out_(out),
        row_length_(row_length),
        row_count_(row_count),
        pool_(pool),
        thread_count_(thread_count) {}

  void run() const {
    if (row_count_ == 0) return;
    if (row_count_ == 1) {
      // A single row is not worth a hand-over: the calling thread computes it.
      compute_rows(0, 1);
      return;
    }
    // The root piece [0, m) starts with budget T; m ≥ 2 and T ≥ 1, so it always splits, and the
    // pair is handed to the pool as one job. The calling thread only waits.
    const std::size_t halves_budget = thread_count_ / 2;
    auto root_pair = [&](bool job_migrated) { split(0, row_count_, halves_budget, job_migrated); };
    pool_.run_and_wait(root_pair);
  }

 private:
  // Runs [begin, end) as the pair of its two halves, each starting with `budget`. The first half
  // runs here and counts as migrated only when the pair itself arrived from elsewhere (the
  // handed-over job); the second counts as migrated also when another thread took it up.
  void split(u64 begin, u64 end, std::size_t budget, bool pair_migrated) const {
    const u64 middle = begin + (end - begin) / 2;
    auto first_half = [&] { run_piece(begin, middle, budget, pair_migrated); };
    auto second_half = [&](bool taken_by_other_thread) {
      run_piece(middle, end, budget, pair_migrated || taken_by_other_thread);
    };
    // join waits for both halves and then rethrows the first half's failure before the second's:
    // the lower rows' failure wins at every level, so the lowest failing row reaches the caller.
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
    compute_rows(begin, end);
  }

  // One sequential run of rows, in increasing order; a failing row ends the run, so the rows
  // after it in this piece are not computed.
  void compute_rows(u64 begin, u64 end) const {
    // The compute runs under the default floating-point environment whatever the thread (the
    // calling thread included) had set, and the thread gets its own back afterwards, also when a
    // row fails.
    const platform::DefaultFloatEnvironment default_environment;
    const u64 out_length = out_.length();
    for (u64 i = begin; i < end; ++i) {
      const u64 start = i * row_length_;  // i < ⌈len / w⌉, so start < len: no wrap
      gather_row(context_, i, out_.subview(start, std::min(row_length_, out_length - start)));
    }
  }

  const RowContext<Element>& context_;
  MutView<Element> out_;
  u64 row_length_;
  u64 row_count_;
  platform::ThreadPool& pool_;
  std::size_t thread_count_;
};

}  // namespace

template <class Element>
void fold_add(ConstView<Element> patches, MutView<Element> out, u64 l, u64 c, u64 ph, u64 pw, u64 h, u64 w, u64 sh,
              u64 sw, std::optional<ConstView<Element>> window, PoolAccess pool) {
  // The patches view's length, not l, bounds every read.
  static_cast<void>(l);

  // The order of these tests is part of the contract: a zero stride is reported before a zero
  // width, and none of them creates the pool. The grid sizes wrap like any unsigned arithmetic
  // when a patch is larger than the image; the row gather keeps every read checked regardless.
  if (sh == 0) platform::raise_failure(divide_by_zero);
  const u64 grid_h = (h - ph) / sh + 1;
  if (sw == 0) platform::raise_failure(divide_by_zero);
  const u64 grid_w = (w - pw) / sw + 1;
  if (w == 0) platform::raise_failure(zero_chunk_size);

  const u64 row_count = out.length() / w + (out.length() % w != 0 ? 1 : 0);
  const RowContext<Element> context{c, h, ph, pw, sh, sw, grid_h, grid_w, patches, window};

  // Asked even when there is nothing to compute: the first call that gets here creates the
  // process-wide pool, whatever its size.
  platform::ThreadPool& thread_pool = pool();
  const std::size_t thread_count = thread_pool.thread_count();

  RowDispatch<Element>(context, out, w, row_count, thread_pool, thread_count).run();
}

template <class Element>
void fold_add(ConstView<Element> patches, MutView<Element> out, u64 l, u64 c, u64 ph, u64 pw, u64 h, u64 w, u64 sh,
              u64 sw, std::optional<ConstView<Element>> window) {
  auto process_pool = []() -> platform::ThreadPool& { return platform::global_pool(); };
  fold_add<Element>(patches, out, l, c, ph, pw, h, w, sh, sw, window, PoolAccess(process_pool));
}

template void fold_add<float>(ConstView<float>, MutView<float>, u64, u64, u64, u64, u64, u64, u64, u64,
                              std::optional<ConstView<float>>);
template void fold_add<double>(ConstView<double>, MutView<double>, u64, u64, u64, u64, u64, u64, u64, u64,
                               std::optional<ConstView<double>>);
template void fold_add<float>(ConstView<float>, MutView<float>, u64, u64, u64, u64, u64, u64, u64, u64,
                              std::optional<ConstView<float>>, PoolAccess);
template void fold_add<double>(ConstView<double>, MutView<double>, u64, u64, u64, u64, u64, u64, u64, u64,
                               std::optional<ConstView<double>>, PoolAccess);

}  // namespace quilt::kernel
