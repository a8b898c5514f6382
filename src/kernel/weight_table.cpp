#include "kernel/weight_table.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "kernel/unit_dispatch.hpp"
#include "platform/debug_check.hpp"
#include "platform/float_environment.hpp"

namespace quilt::kernel {
namespace {

// A sum of k ones is k up to the element type's exact integer range and stays there after: the
// count, limited so, is the sum of ones a window of ones would give.
template <class Element>
constexpr u64 exact_count_limit = u64{1} << std::numeric_limits<Element>::digits;

}  // namespace

template <class Element>
WeightTable<Element>::WeightTable(const WeightAxis& z, const WeightAxis& y, const WeightAxis& x,
                                  const Element* window, platform::ThreadPool& pool)
    : axes_{z.axis, y.axis, x.axis},
      z_(z.axis, z.positions, z.coordinates.first, z.coordinates.stop),
      y_(y.axis, y.positions, y.coordinates.first, y.coordinates.stop),
      x_(x.axis, x.positions, x.coordinates.first, x.coordinates.stop),
      entries_(z_.class_count() * y_.class_count() * x_.class_count()),
      x_runs_(repeating_runs(x_, x.axis.stride)) {
  // Each entry costs its terms; rows of the table (one z and y class each) are the units.
  const u64 rows = z_.class_count() * y_.class_count();
  const u64 terms = window == nullptr ? entries_.size() : entries_.size() * (z.axis.patch * y.axis.patch * x.axis.patch);
  auto compute_rows = [&](u64 begin, u64 end) {
    const platform::DefaultFloatEnvironment default_environment;
    for (u64 row = begin; row < end; ++row) fill_row(window, row);
  };
  dispatch_units_unless_small(pool, rows, terms, entries_.size(), compute_rows);
}

template <class Element>
void WeightTable<Element>::expand(u64 iz, u64 iy, Element* weights) const noexcept {
  const Element* const row = entries_.data() + (iz * y_.class_count() + iy) * x_.class_count();
  const u64* const x_classes = x_.classes();
  const u64 stride = axes_[2].stride;
  QUILT_DEBUG_CHECK(!x_runs_.empty() && x_runs_.front().begin == 0 && x_runs_.back().end == x_.coordinates() &&
                        !x_runs_.front().repeats,
                    "the runs of a line start with a looked-up one and cover the line");
  for (const XRun& run : x_runs_) {
    if (!run.repeats) {
      for (u64 index = run.begin; index < run.end; ++index) weights[index] = row[x_classes[index]];
      continue;
    }
    // weights[x] = weights[x − stride] throughout the run, so whole periods are copied from
    // before it, twice as many each time: the source lies a multiple of the stride back, at or
    // after run.begin − stride, and never overlaps the target.
    u64 copied = stride;
    for (u64 index = run.begin; index < run.end;) {
      const u64 count = std::min(copied, run.end - index);
      std::memcpy(weights + index, weights + index - copied, count * sizeof(Element));
      index += count;
      copied += count;
    }
  }
}

template <class Element>
auto WeightTable<Element>::repeating_runs(const AxisClasses& classes, u64 stride) -> Buffer<XRun> {
  Buffer<XRun> runs;
  for (u64 index = 0; index < classes.coordinates(); ++index) {
    const bool repeats = index >= stride && classes.class_of(index) == classes.class_of(index - stride);
    if (runs.empty() || runs.back().repeats != repeats) {
      runs.push_back(XRun{index, index + 1, repeats});
    } else {
      runs.back().end = index + 1;
    }
  }
  return runs;
}

template <class Element>
void WeightTable<Element>::fill_row(const Element* window, u64 row) noexcept {
  const CoveringOffsets& oz = z_.offsets(row / y_.class_count());
  const CoveringOffsets& oy = y_.offsets(row % y_.class_count());
  Element* const target = entries_.data() + row * x_.class_count();
  const u64 x_classes = x_.class_count();
  if (window == nullptr) {
    for (u64 ix = 0; ix < x_classes; ++ix) {
      target[ix] = static_cast<Element>(std::min(oz.count * oy.count * x_.offsets(ix).count, exact_count_limit<Element>));
    }
    return;
  }
  // Increasing offsets along each axis are decreasing grid positions: z, then y, then x
  // increasing is the fold's decreasing patch number. The entries of the row are summed side by
  // side, a term of each at a time, so that no sum waits on the one before it: an entry with
  // fewer x offsets than the most adds +0.0 for the missing ones, which leaves a sum from +0.0
  // as it is (such a sum is never −0.0, and a NaN, the first operand, keeps its bits).
  u64 most = 0;
  for (u64 ix = 0; ix < x_classes; ++ix) {
    target[ix] = Element(+0.0);
    most = std::max(most, x_.offsets(ix).count);
  }
  const u64 x_stride = axes_[2].stride;
  for (u64 jz = 0; jz < oz.count; ++jz) {
    const u64 kz = oz.first + jz * axes_[0].stride;
    for (u64 jy = 0; jy < oy.count; ++jy) {
      const Element* const window_row =
          window + (kz * axes_[1].patch + oy.first + jy * axes_[1].stride) * axes_[2].patch;
      for (u64 jx = 0; jx < most; ++jx) {
        for (u64 ix = 0; ix < x_classes; ++ix) {
          const CoveringOffsets& ox = x_.offsets(ix);
          const Element term = jx < ox.count ? window_row[ox.first + jx * x_stride] : Element(+0.0);
          target[ix] = target[ix] + term;
        }
      }
    }
  }
}

template class WeightTable<float>;
template class WeightTable<double>;

}  // namespace quilt::kernel
