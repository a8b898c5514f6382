#include "kernel/fold/fold_add.hpp"

#include <algorithm>
#include <string_view>

#include "kernel/fold/frame_chunks.hpp"
#include "kernel/line_fold/line_fold.hpp"
#include "kernel/line_fold/staged_lines.hpp"
#include "kernel/support/gather.hpp"
#include "kernel/support/unit_dispatch.hpp"
#include "platform/debug_check.hpp"
#include "platform/failure.hpp"
#include "platform/float_environment.hpp"

namespace quilt::kernel {
namespace {

constexpr std::string_view divide_by_zero = "attempt to divide by zero";
constexpr std::string_view zero_chunk_size = "chunk_size must not be zero";

// One sequential run of rows, in increasing order; a failing row ends the run, so the rows after
// it in this piece are not computed.
template <class Element>
void compute_rows(const RowContext<Element>& context, MutView<Element> out, u64 row_length, u64 begin, u64 end) {
  // The compute runs under the default floating-point environment whatever the thread (the calling
  // thread included) had set, and the thread gets its own back afterwards, also when a row fails.
  const platform::DefaultFloatEnvironment default_environment;
  const u64 out_length = out.length();
  for (u64 i = begin; i < end; ++i) {
    const u64 start = i * row_length;  // i < ⌈len / w⌉, so start < len: no wrap
    gather_row(context, i, out.subview(start, std::min(row_length, out_length - start)));
  }
}

// The pieces of a call that cannot fail: each computes the lines its units stand for, every
// channel of them, with the line fold, in staged blocks where staged_lines.hpp says so
// (staged_lines 0: in place). Same environment rule as compute_rows.
template <class Element>
void compute_lines(const LinePlan<Element>& plan, const LineUnits& units, u64 staged_lines, LineFoldIsa isa,
                   u64 unit_begin, u64 unit_end) {
  const platform::DefaultFloatEnvironment default_environment;
  QUILT_DEBUG_CHECK(unit_begin < unit_end && unit_end <= units.units, "a piece is a non-empty range of the units");
  const u64 line_begin = first_line_of_unit(unit_begin, units);
  const u64 line_end = first_line_of_unit(unit_end, units);
  if (staged_lines != 0) {
    fold_lines_staged(plan, isa, line_begin, line_end, staged_lines);
    return;
  }
  fold_lines(plan, isa, line_begin, line_end);
}

}  // namespace

template <class Element>
void fold_add(ConstView<Element> patches, MutView<Element> out, const FoldGeometry& geometry,
              std::optional<ConstView<Element>> window, PoolAccess pool) {
  const u64 w = geometry.width();
  // The order of these tests is part of the contract: a zero stride is reported before a zero
  // width, and none of them creates the pool. The grid sizes wrap like any unsigned arithmetic
  // when a patch is larger than the image; the row gather keeps every read checked regardless.
  if (geometry.vertical_stride() == 0) platform::raise_failure(divide_by_zero);
  if (geometry.horizontal_stride() == 0) platform::raise_failure(divide_by_zero);
  if (w == 0) platform::raise_failure(zero_chunk_size);

  const u64 row_count = out.length() / w + (out.length() % w != 0 ? 1 : 0);
  const RowContext<Element> context{geometry, FoldGrid(geometry), patches, window};

  // Asked even when there is nothing to compute: the first call that gets here creates the
  // process-wide pool, whatever its size.
  platform::ThreadPool& thread_pool = pool();

  // A call whose every read is in range takes the line fold; its units, blocks of lines, are
  // dispatched like rows, so one unit is computed on the calling thread and more go to the pool,
  // as always. Any call that could fail keeps the row gather, with its checks, messages and
  // partial rows.
  const LineFoldCall call{patches.length(), out.length(), length_of(window), geometry};
  if (line_fold_applies(call)) {
    // An image of one row whose last patch ends the row: each channel a signal, each patch a
    // frame of the overlap-add, which cuts the signals into chunks for the pool where the line
    // fold gives each row to one thread.
    const std::optional<FrameCounts> frames =
        geometry.height() == 1 ? frames_along(geometry.channels(), geometry.axis(1)) : std::nullopt;
    if (frames && frames_cut_into_chunks(thread_pool.thread_count(), patches.length(), out.length())) {
      // Exactly the frames and the window's one line: the views may hold more (line_fold_applies).
      const ConstView<Element> exact_frames(patches.data(), frames->frames * frames->signals * frames->frame_length);
      std::optional<ConstView<Element>> frame_window;
      if (window) frame_window.emplace(window->data(), frames->frame_length);
      overlap_add_chunks<Element>(exact_frames, out, *frames, frame_window, thread_pool, ChunkFinish{nullptr, nullptr});
      return;
    }
    const LinePlan<Element> plan =
        make_line_plan<Element>(patches.data(), out.data(), window ? window->data() : nullptr, call);
    const LineFoldIsa isa = preferred_line_fold_isa();
    const LineUnits units = line_units(geometry, thread_pool.thread_count(), sizeof(Element));
    // The line fold applies only to an output of exactly c·h·w elements: no more blocks than rows.
    QUILT_DEBUG_CHECK(units.units <= row_count, "a line fold has no more blocks than output rows");
    // A plan that streams its output writes every line once already.
    const u64 staged = plan.stream ? 0 : staged_block_lines(geometry, sizeof(Element));
    auto lines = [&](u64 begin, u64 end) { compute_lines(plan, units, staged, isa, begin, end); };
    // A call this small is done before a pool thread would have started on it.
    dispatch_units_unless_small(thread_pool, units.units, patches.length(), out.length(), lines);
    return;
  }

  auto rows = [&](u64 begin, u64 end) { compute_rows(context, out, w, begin, end); };
  dispatch_units(thread_pool, row_count, rows);
}

template void fold_add<float>(ConstView<float>, MutView<float>, const FoldGeometry&, std::optional<ConstView<float>>,
                              PoolAccess);
template void fold_add<double>(ConstView<double>, MutView<double>, const FoldGeometry&,
                               std::optional<ConstView<double>>, PoolAccess);

}  // namespace quilt::kernel
