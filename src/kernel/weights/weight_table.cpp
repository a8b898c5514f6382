#include "kernel/weights/weight_table.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "kernel/support/unit_dispatch.hpp"
#include "kernel/weights/line_division.hpp"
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
WeightTable<Element>::WeightTable(const WeightAxis& z, const WeightAxis& y, const WeightAxis& x, const Element* window,
                                  platform::ThreadPool& pool)
    : axes_{z.axis, y.axis, x.axis},
      z_(z.axis, z.positions, z.coordinates.first, z.coordinates.stop),
      y_(y.axis, y.positions, y.coordinates.first, y.coordinates.stop),
      x_(x.axis, x.positions, x.coordinates.first, x.coordinates.stop),
      entries_(z_.class_count() * y_.class_count() * x_.class_count()),
      unexpanded_(unexpanded_range(x_, x.axis.stride)),
      x_runs_(repeating_runs(x_, x.axis.stride, unexpanded_)) {
  for (const XRun& run : x_runs_) {
    if (run.repeats) continue;
    // The coordinates after the unexpanded range are stored right after those before it.
    const u64 shift = run.begin >= unexpanded_.stop ? unexpanded_.size() : 0;
    for (u64 index = run.begin; index < run.end; ++index) {
      const u64 class_index = x_.class_of(index);
      LookedUp* const last = looked_up_.empty() ? nullptr : &looked_up_.back();
      if (last != nullptr && last->target + last->count == index - shift &&
          last->first_class + last->count == class_index) {
        ++last->count;
      } else {
        looked_up_.push_back(LookedUp{index - shift, class_index, 1});
      }
    }
  }
  // Each entry costs its terms; rows of the table (one z and y class each) are the units.
  const u64 rows = z_.class_count() * y_.class_count();
  const u64 terms =
      window == nullptr ? entries_.size() : entries_.size() * (z.axis.patch * y.axis.patch * x.axis.patch);
  auto compute_rows = [&](u64 begin, u64 end) {
    const platform::DefaultFloatEnvironment default_environment;
    for (u64 row = begin; row < end; ++row) fill_row(window, row);
  };
  dispatch_units_unless_small(pool, rows, terms, entries_.size(), compute_rows);
}

template <class Element>
void WeightTable<Element>::expand(u64 iz, u64 iy, Element* weights) const noexcept {
  const Element* const row = entries_.data() + (iz * y_.class_count() + iy) * x_.class_count();
  const u64 stride = axes_[2].stride;
  QUILT_DEBUG_CHECK(
      [&] {
        u64 covered = 0;
        for (const XRun& run : x_runs_) covered += run.end - run.begin;
        return !x_runs_.empty() && x_runs_.front().begin == 0 && !x_runs_.front().repeats &&
               covered == x_.coordinates() - unexpanded_.size();
      }(),
      "the runs of a line start with a looked-up one and cover the line but the unexpanded range");
  // The looked-up runs first: a repeating run copies only from coordinates before it, looked up
  // or repeated, and the runs are in order.
  const LookedUp* looked_up = looked_up_.data();
  const LookedUp* const looked_up_end = looked_up + looked_up_.size();
  for (const XRun& run : x_runs_) {
    // The coordinates after the unexpanded range are stored right after those before it.
    const u64 shift = run.begin >= unexpanded_.stop ? unexpanded_.size() : 0;
    if (!run.repeats) {
      for (; looked_up != looked_up_end && looked_up->target < run.end - shift; ++looked_up) {
        std::memcpy(weights + looked_up->target, row + looked_up->first_class, looked_up->count * sizeof(Element));
      }
      continue;
    }
    // weights[x] = weights[x − stride] throughout the run, so whole periods are copied from
    // before it, twice as many each time: the source lies a multiple of the stride back, at or
    // after run.begin − stride, and never overlaps the target. No repeating run starts within a
    // stride after the unexpanded range, so the source is always written.
    u64 copied = stride;
    for (u64 index = run.begin; index < run.end;) {
      const u64 count = std::min(copied, run.end - index);
      std::memcpy(weights + (index - shift), weights + (index - shift - copied), count * sizeof(Element));
      index += count;
      copied += count;
    }
  }
}

template <class Element>
void WeightTable<Element>::divide(Element* line, const Element* weights, Element fill) const noexcept {
  divide(line, weights, fill, 0, x_.coordinates());
}

template <class Element>
void WeightTable<Element>::divide(Element* line, const Element* weights, Element fill, u64 first,
                                  u64 stop) const noexcept {
  QUILT_DEBUG_CHECK(first <= stop && stop <= x_.coordinates(), "a divided range lies inside its line");
  const IndexRange gap = unexpanded_;
  if (gap.first == gap.stop) {
    divide_line(line + first, weights + first, stop - first, fill);
    return;
  }
  // The unexpanded coordinates start one chunk into the repeating middle, a whole number of
  // strides, and so does every chunk after: each repeats the chunk just before the range.
  const u64 chunk_begin = x_.repeating().first;
  const u64 chunk = gap.first - chunk_begin;
  if (first < gap.first) {
    const u64 end = std::min(stop, gap.first);
    divide_line(line + first, weights + first, end - first, fill);
  }
  const u64 inside_end = std::min(stop, gap.stop);
  for (u64 x = std::max(first, gap.first); x < inside_end;) {
    const u64 offset = (x - gap.first) % chunk;
    const u64 count = std::min(chunk - offset, inside_end - x);
    divide_line(line + x, weights + chunk_begin + offset, count, fill);
    x += count;
  }
  if (stop > gap.stop) {
    // The weights after the unexpanded range follow those before it.
    const u64 begin = std::max(first, gap.stop);
    divide_line(line + begin, weights + (begin - gap.size()), stop - begin, fill);
  }
}

template <class Element>
IndexRange WeightTable<Element>::unexpanded_range(const AxisClasses& classes, u64 stride) noexcept {
  constexpr u64 chunk_elements = 1024;
  const IndexRange middle = classes.repeating();
  const u64 chunk = stride * ((chunk_elements + stride - 1) / stride);
  if (middle.size() <= chunk) return IndexRange{classes.coordinates(), classes.coordinates()};
  return IndexRange{middle.first + chunk, middle.stop};
}

template <class Element>
auto WeightTable<Element>::repeating_runs(const AxisClasses& classes, u64 stride, IndexRange unexpanded)
    -> Buffer<XRun> {
  Buffer<XRun> runs;
  auto extend = [&runs](u64 begin, u64 end, bool repeats) {
    if (runs.empty() || runs.back().repeats != repeats) {
      runs.push_back(XRun{begin, end, repeats});
    } else {
      runs.back().end = end;
    }
  };
  // The classes' repeating middle repeats by construction; only the borders are compared. After
  // the unexpanded range, a stride of coordinates is looked up so that a repeating run never
  // copies from it.
  const IndexRange middle = classes.repeating();
  auto scan = [&](u64 begin, u64 end, u64 repeats_from) {
    for (u64 index = begin; index < end; ++index) {
      extend(index, index + 1, index >= repeats_from && classes.class_of(index) == classes.class_of(index - stride));
    }
  };
  const bool gap = unexpanded.first < unexpanded.stop;
  scan(0, middle.first, stride);
  const u64 expanded_middle_end = gap ? unexpanded.first : middle.stop;
  if (middle.first < expanded_middle_end) extend(middle.first, expanded_middle_end, true);
  scan(middle.stop, classes.coordinates(), gap ? middle.stop + stride : stride);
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
      target[ix] =
          static_cast<Element>(std::min(oz.count * oy.count * x_.offsets(ix).count, exact_count_limit<Element>));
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
