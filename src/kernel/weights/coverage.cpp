#include "kernel/weights/coverage.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "kernel/support/checked_math.hpp"
#include "kernel/support/three_axes.hpp"
#include "kernel/support/unit_dispatch.hpp"
#include "kernel/support/work_pieces.hpp"
#include "platform/allocation.hpp"
#include "platform/debug_check.hpp"
#include "platform/failure.hpp"
#include "platform/float_environment.hpp"

namespace quilt::kernel {
namespace {

template <class T>
using Vector = std::vector<T, platform::Allocator<T>>;

// The window offsets along one axis that cover a coordinate: first, first + stride, ...,
// count of them, in increasing order, that is in decreasing grid position.
struct CoveringOffsets {
  u64 first = 0;
  u64 count = 0;
};

// One axis of the map, its coordinates sorted into classes that are covered by the same offsets.
//
// Coordinates [interior_begin, interior_end) are covered by every offset of their residue modulo
// the stride (a coordinate x there has x ≥ patch − 1 and x < positions·stride, so neither end of
// the grid cuts its run short): class interior_begin + (x − interior_begin) mod stride. Every other
// coordinate, near either border, is a class of its own. Classes are numbered in that order:
// [0, interior_begin) the leading border, then `period` interior classes, then the trailing
// border, so that the classes of a run of coordinates in either border are consecutive too.
struct AxisClasses {
  SpatialAxis axis;
  u64 positions = 0;
  u64 interior_begin = 0;
  u64 interior_end = 0;
  u64 period = 0;   // interior classes: the stride, or fewer when the interior is shorter
  u64 classes = 0;  // interior_begin + period + (extent − interior_end)
};

AxisClasses axis_classes(const SpatialAxis& axis, u64 positions) noexcept {
  AxisClasses sorted;
  sorted.axis = axis;
  sorted.positions = positions;
  const u64 last_start = (positions - 1) * axis.stride;  // ≤ extent − patch
  // min(positions·stride, extent), without forming a product that may not fit.
  sorted.interior_end = last_start + std::min(axis.stride, axis.extent - last_start);
  sorted.interior_begin = std::min(axis.patch - 1, sorted.interior_end);
  sorted.period = std::min(axis.stride, sorted.interior_end - sorted.interior_begin);
  sorted.classes = sorted.interior_begin + sorted.period + (axis.extent - sorted.interior_end);
  return sorted;
}

u64 class_of(const AxisClasses& sorted, u64 x) noexcept {
  if (x < sorted.interior_begin) return x;
  if (x < sorted.interior_end) return sorted.interior_begin + (x - sorted.interior_begin) % sorted.axis.stride;
  return sorted.interior_begin + sorted.period + (x - sorted.interior_end);
}

// A coordinate of the class: the class number itself for the border before and the interior.
u64 member_of(const AxisClasses& sorted, u64 class_index) noexcept {
  const u64 interior_classes_end = sorted.interior_begin + sorted.period;
  return class_index < interior_classes_end ? class_index : sorted.interior_end + (class_index - interior_classes_end);
}

// Grid positions lo ≤ j ≤ hi cover x; their offsets x − j·stride run from x − hi·stride upwards.
CoveringOffsets covering_offsets(const AxisClasses& sorted, u64 x) noexcept {
  const SpatialAxis& axis = sorted.axis;
  u64 lo = 0;
  if (x + 1 > axis.patch) {
    const u64 reach = x + 1 - axis.patch;
    lo = reach / axis.stride + (reach % axis.stride != 0 ? 1 : 0);
  }
  const u64 hi = std::min(sorted.positions - 1, x / axis.stride);
  if (lo > hi) return {};
  const CoveringOffsets offsets{x - hi * axis.stride, hi - lo + 1};
  QUILT_DEBUG_CHECK(offsets.first + (offsets.count - 1) * axis.stride < axis.patch,
                    "the offsets that cover a coordinate lie inside the patch");
  return offsets;
}

// What every piece of one call reads; never written while pieces run.
template <class Element>
struct CoverageContext {
  ThreeAxes axes;
  AxisClasses sorted[3];
  Vector<CoveringOffsets> offsets[3];  // per axis, of every class
  const Element* window;               // [p1][p2][p3] (padded), or null: every weight 1
  Element* out;                        // [n1][n2][n3] (padded)
};

// The largest integer up to which a float sum of ones counts exactly; a sum of more ones stops
// there (adding 1 to it rounds back to it, ties going to the even neighbour).
template <class Element>
constexpr u64 exact_count_limit = u64{1} << (sizeof(Element) == 4 ? 24 : 53);

// The sum, from +0.0, of the window values at the offsets of the three classes, in increasing
// offset order along the first axis, then the second, then the third: the order of decreasing
// patch number, since a larger offset along an axis is a smaller grid position there.
template <class Element>
Element class_sum(const CoverageContext<Element>& context, const CoveringOffsets& along0, const CoveringOffsets& along1,
                  const CoveringOffsets& along2) noexcept {
  if (context.window == nullptr) {
    // Every term is 1: the count, up to where a float sum of ones stops growing. The product is at
    // most the window's size, which fits in 64 bits.
    const u64 count = along0.count * along1.count * along2.count;
    return static_cast<Element>(std::min(count, exact_count_limit<Element>));
  }
  const SpatialAxis* axes = context.axes.axes;
  Element sum = Element(0);
  for (u64 a = 0; a < along0.count; ++a) {
    const u64 offset0 = along0.first + a * axes[0].stride;
    for (u64 b = 0; b < along1.count; ++b) {
      const u64 offset1 = along1.first + b * axes[1].stride;
      const Element* line = context.window + (offset0 * axes[1].patch + offset1) * axes[2].patch + along2.first;
      for (u64 c = 0; c < along2.count; ++c) sum = sum + line[c * axes[2].stride];
    }
  }
  return sum;
}

// out[0, count) = pattern[phase], pattern[phase + 1], ..., repeating with period `period`. Writes
// one period and then doubles what is written: each copy reads elements already final, and every
// copied length is a multiple of the period, so each element gets pattern[(phase + i) mod period].
template <class Element>
void fill_periodic(Element* out, const Element* pattern, u64 period, u64 phase, u64 count) noexcept {
  const u64 first = std::min(count, period - phase);
  std::memcpy(out, pattern + phase, first * sizeof(Element));
  const u64 wrapped = std::min(count - first, phase);
  std::memcpy(out + first, pattern, wrapped * sizeof(Element));
  for (u64 done = first + wrapped; done < count;) {
    const u64 copied = std::min(done, count - done);
    std::memcpy(out + done, out, copied * sizeof(Element));
    done += copied;
  }
}

// Elements [x_begin, x_end) of one line of the map from the class sums of the line's classes,
// `row` [classes along the last axis]: the leading border and the trailing border are their own
// classes in order, the interior repeats its period.
template <class Element>
void fill_from_sums(const AxisClasses& last, const Element* row, Element* line, u64 x_begin, u64 x_end) noexcept {
  u64 x = x_begin;
  if (x < last.interior_begin) {
    const u64 stop = std::min(x_end, last.interior_begin);
    std::memcpy(line + x, row + x, (stop - x) * sizeof(Element));
    x = stop;
  }
  if (x < x_end && x < last.interior_end) {
    const u64 stop = std::min(x_end, last.interior_end);
    const u64 phase = (x - last.interior_begin) % last.axis.stride;
    fill_periodic(line + x, row + last.interior_begin, last.period, phase, stop - x);
    x = stop;
  }
  if (x < x_end) {
    const u64 trailing = last.interior_begin + last.period;
    std::memcpy(line + x, row + trailing + (x - last.interior_end), (x_end - x) * sizeof(Element));
  }
}

// The class sums of rows [row_begin, row_end) of the table [classes0·classes1][classes2].
template <class Element>
void compute_sum_rows(const CoverageContext<Element>& context, Element* table, u64 row_begin, u64 row_end) {
  const platform::DefaultFloatEnvironment default_environment;
  const u64 classes1 = context.sorted[1].classes;
  const u64 classes2 = context.sorted[2].classes;
  const CoveringOffsets* const last = context.offsets[2].data();
  const SpatialAxis* axes = context.axes.axes;
  for (u64 row = row_begin; row < row_end; ++row) {
    const CoveringOffsets& along0 = context.offsets[0][row / classes1];
    const CoveringOffsets& along1 = context.offsets[1][row % classes1];
    Element* sums = table + row * classes2;
    if (context.window == nullptr) {
      for (u64 k = 0; k < classes2; ++k) sums[k] = class_sum(context, along0, along1, last[k]);
      continue;
    }
    // The row's sums side by side, a term of each at a time, in class_sum's order: no sum waits
    // on the one before it. A class with fewer offsets along the last axis than the most adds
    // +0.0 for the missing ones, which leaves a sum from +0.0 as it is (such a sum is never
    // −0.0, and a NaN keeps its bits).
    u64 most = 0;
    for (u64 k = 0; k < classes2; ++k) {
      sums[k] = Element(+0.0);
      most = std::max(most, last[k].count);
    }
    for (u64 a = 0; a < along0.count; ++a) {
      const u64 offset0 = along0.first + a * axes[0].stride;
      for (u64 b = 0; b < along1.count; ++b) {
        const u64 offset1 = along1.first + b * axes[1].stride;
        const Element* line = context.window + (offset0 * axes[1].patch + offset1) * axes[2].patch;
        for (u64 c = 0; c < most; ++c) {
          for (u64 k = 0; k < classes2; ++k) {
            const Element term = c < last[k].count ? line[last[k].first + c * axes[2].stride] : Element(+0.0);
            sums[k] = sums[k] + term;
          }
        }
      }
    }
  }
}

// Map elements [begin, end) (in the map's own order) from the table of class sums, or, without a
// table, each summed where it stands.
template <class Element>
void fill_elements(const CoverageContext<Element>& context, const Element* table, u64 begin, u64 end) {
  const platform::DefaultFloatEnvironment default_environment;
  const AxisClasses& last = context.sorted[2];
  const u64 width = context.axes.axes[2].extent;
  const u64 extent1 = context.axes.axes[1].extent;
  u64 line_index = begin / width;
  u64 x = begin % width;
  for (u64 element = begin; element < end; ++line_index) {
    const u64 stop = std::min(width, x + (end - element));
    const u64 class0 = class_of(context.sorted[0], line_index / extent1);
    const u64 class1 = class_of(context.sorted[1], line_index % extent1);
    Element* line = context.out + line_index * width;
    if (table != nullptr) {
      fill_from_sums(last, table + (class0 * context.sorted[1].classes + class1) * last.classes, line, x, stop);
    } else {
      const CoveringOffsets& along0 = context.offsets[0][class0];
      const CoveringOffsets& along1 = context.offsets[1][class1];
      for (u64 column = x; column < stop; ++column) {
        line[column] = class_sum(context, along0, along1, context.offsets[2][class_of(last, column)]);
      }
    }
    element += stop - x;
    x = 0;
  }
}

// Map elements per piece of the fill, and class-sum terms per piece of the table, below which a
// piece is not worth a hand-over to another thread.
constexpr u64 least_elements_per_piece = u64{1} << 15;
constexpr u64 least_terms_per_piece = u64{1} << 15;

}  // namespace

CoverageLengths coverage_lengths(const FoldGeometry& geometry) noexcept {
  std::optional<u64> image_length = 1;
  std::optional<u64> patch_length = 1;
  for (std::size_t index = 0; index < geometry.spatial_axes(); ++index) {
    if (image_length) image_length = checked_product(*image_length, geometry.axis(index).extent);
    if (patch_length) patch_length = checked_product(*patch_length, geometry.axis(index).patch);
  }
  return CoverageLengths{image_length, patch_length};
}

template <class Element>
void coverage(MutView<Element> out, const FoldGeometry& geometry, std::optional<ConstView<Element>> window,
              PoolAccess pool) {
  // What the binding has checked; the fill below writes and reads without checks.
  if (geometry.channels() != 1 || !patches_inside_image(geometry)) {
    platform::raise_failure(std::string_view(
        "coverage: the map has one channel, strides of at least 1 and patches of at least 1 inside the image"));
  }
  const CoverageLengths lengths = coverage_lengths(geometry);
  if (!lengths.out || !lengths.window) {
    platform::raise_failure(std::string_view("coverage: the map's size overflows 64 bits"));
  }
  if (out.length() != *lengths.out) {
    platform::raise_failure(std::string_view("coverage: the output holds exactly the image's elements"));
  }
  if (window && window->length() < *lengths.window) {
    platform::raise_failure(std::string_view("coverage: the window holds every offset of a patch"));
  }
  const u64 image_length = *lengths.out;
  const ThreeAxes axes = three_axes(geometry);

  CoverageContext<Element> context{axes, {}, {}, window ? window->data() : nullptr, out.data()};
  // At most the extent classes per axis, so every table below is at most the map's size.
  unsigned __int128 terms_per_class = 1;
  for (std::size_t index = 0; index < 3; ++index) {
    const AxisClasses sorted = axis_classes(axes.axes[index], axes.positions[index]);
    QUILT_DEBUG_CHECK(sorted.classes <= sorted.axis.extent, "an axis has at most as many classes as coordinates");
    context.sorted[index] = sorted;
    context.offsets[index].resize(sorted.classes);
    for (u64 k = 0; k < sorted.classes; ++k) context.offsets[index][k] = covering_offsets(sorted, member_of(sorted, k));
    const u64 most = (sorted.axis.patch - 1) / sorted.axis.stride + 1;
    terms_per_class *= window ? most : 1;
  }
  const u64 rows = context.sorted[0].classes * context.sorted[1].classes;
  const u64 table_length = rows * context.sorted[2].classes;

  platform::ThreadPool& thread_pool = pool();
  const std::size_t threads = thread_pool.thread_count();

  // Each class sum is computed once when there are clearly fewer classes than pixels; otherwise
  // (patches that barely overlap the image's size, say) each pixel is summed where it stands,
  // which costs the same and needs no table.
  Vector<Element> table;
  if (table_length <= image_length / 2) {
    table.resize(table_length);
    // Rows of class sums per piece: enough for the least terms a piece is worth.
    const unsigned __int128 terms_per_row = terms_per_class * context.sorted[2].classes;
    const u64 least_rows =
        terms_per_row >= least_terms_per_piece ? 1 : least_terms_per_piece / static_cast<u64>(terms_per_row);
    const u64 row_pieces = piece_count(rows, least_rows, threads);
    auto sum_rows = [&](u64 begin, u64 end) {
      compute_sum_rows(context, table.data(), piece_begin(begin, row_pieces, rows), piece_begin(end, row_pieces, rows));
    };
    dispatch_units(thread_pool, row_pieces, sum_rows);
  }

  const Element* sums = table.empty() ? nullptr : table.data();
  const u64 fill_pieces = piece_count(image_length, least_elements_per_piece, threads);
  auto fill = [&](u64 begin, u64 end) {
    fill_elements(context, sums, piece_begin(begin, fill_pieces, image_length),
                  piece_begin(end, fill_pieces, image_length));
  };
  dispatch_units(thread_pool, fill_pieces, fill);
}

template void coverage<float>(MutView<float>, const FoldGeometry&, std::optional<ConstView<float>>, PoolAccess);
template void coverage<double>(MutView<double>, const FoldGeometry&, std::optional<ConstView<double>>, PoolAccess);

}  // namespace quilt::kernel
