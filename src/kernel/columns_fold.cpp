#include "kernel/columns_fold.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "kernel/line_fold.hpp"
#include "kernel/unit_dispatch.hpp"
#include "platform/debug_check.hpp"
#include "platform/allocation.hpp"
#include "platform/failure.hpp"
#include "platform/float_environment.hpp"

namespace quilt::kernel {
namespace {

bool multiply(u64 first, u64 second, u64& product) noexcept { return !__builtin_mul_overflow(first, second, &product); }

// The patches gj of a grid row whose column kj lands inside the image, [lo, hi): those with
// 0 <= gj·stride + kj − pad < extent (none: lo == hi).
struct Reach {
  u64 lo;
  u64 hi;
};

// ⌈a / b⌉ for b >= 1, without the a + b − 1 that could wrap.
u64 ceil_div(u64 a, u64 b) noexcept { return a / b + (a % b != 0 ? 1 : 0); }

Reach columns_reached(u64 kj, u64 grid, u64 stride, u64 pad, u64 extent) noexcept {
  // gj·stride >= pad − kj, and gj·stride < extent + pad − kj; extent + pad does not wrap (it is
  // below the padded canvas's extent, see columns_counts).
  if (kj >= extent + pad) return Reach{0, 0};
  if (stride == 1) {  // the usual case, without divisions
    const u64 lo = kj >= pad ? 0 : pad - kj;
    return Reach{lo, std::max(lo, std::min(grid, extent + pad - kj))};
  }
  const u64 lo = kj >= pad ? 0 : ceil_div(pad - kj, stride);
  return Reach{lo, std::max(lo, std::min(grid, ceil_div(extent + pad - kj, stride)))};
}

template <class Element>
using Scratch = std::vector<Element, platform::Allocator<Element>>;

template <class Element>
struct ColumnsFold {
  const Element* columns;
  Element* out;
  ColumnsShape shape;
  ColumnsCounts counts;
  u64 bands;       // row bands per plane (image, channel)
  u64 band_rows;   // rows in each band but a plane's last
  u64 phase_length;  // canvas columns of one phase, ⌈canvas width / stride_w⌉
  AddTerms<Element> add;  // the line fold's variant for this processor

  // The grid rows reaching canvas row `canvas_row`, those with gi·stride_h <= canvas_row <
  // gi·stride_h + kernel_h, each visited as visit(gi, ki), the highest first, so that ki grows.
  template <class Visit>
  void for_grid_rows(u64 canvas_row, Visit&& visit) const noexcept {
    const u64 highest = std::min(counts.grid_h - 1, canvas_row / shape.stride_h);
    const u64 lowest = canvas_row >= shape.kernel_h ? (canvas_row - shape.kernel_h) / shape.stride_h + 1 : 0;
    for (u64 gi = highest + 1; gi-- > lowest;) {
      const u64 ki = canvas_row - gi * shape.stride_h;
      QUILT_DEBUG_CHECK(ki < shape.kernel_h, "a grid row reaches the canvas row at an offset inside its patches");
      visit(gi, ki);
    }
  }

  // Patch row gi's values at offset (ki, kj), one per grid column.
  const Element* run_of(u64 plane, u64 gi, u64 ki, u64 kj) const noexcept {
    const u64 patches = counts.grid_h * counts.grid_w;
    return columns + ((plane * shape.kernel_h + ki) * shape.kernel_w + kj) * patches + gi * counts.grid_w;
  }

  // Row y of plane `plane`: each patch row's run at offset kj lands on every stride_w-th column
  // of the output row from its first, where it lands inside the image; for stride_w 1 one
  // contiguous run, added at the line fold's width.
  void compute_row(u64 plane, u64 y) const noexcept {
    const u64 width = shape.width;
    const u64 stride = shape.stride_w;
    Element* const row = out + (plane * shape.height + y) * width;
    std::fill(row, row + width, Element(+0.0));
    for_grid_rows(y + shape.pad_h, [&](u64 gi, u64 ki) {
      for (u64 kj = 0; kj < shape.kernel_w; ++kj) {
        const Reach reach = columns_reached(kj, counts.grid_w, stride, shape.pad_w, width);
        if (reach.lo == reach.hi) continue;
        const u64 x_first = reach.lo * stride + kj - shape.pad_w;
        QUILT_DEBUG_CHECK((reach.hi - 1) * stride + kj - shape.pad_w < width,
                          "a patch row's run lies inside the image row");
        const Element* const values = run_of(plane, gi, ki, kj);
        if (stride == 1) {
          add(row + x_first, values + reach.lo, nullptr, reach.hi - reach.lo);
        } else {
          Element* target = row + x_first;
          for (u64 gj = reach.lo; gj < reach.hi; ++gj, target += stride) *target = *target + values[gj];
        }
      }
    });
  }

  // Row y of plane `plane`, for stride_w above 1, on the canvas row cut into its stride_w phases:
  // phase r holds canvas columns r, r + stride_w, r + 2·stride_w, ..., at phases[r·phase_length
  // + m] for column m·stride_w + r. Offset kj = q·stride_w + r of grid column gj lands on column
  // (gj + q)·stride_w + r, so each run at offset kj is one contiguous run of phase r, from m = q:
  // added there at the line fold's width, in the same order (kj upwards) as onto the row itself.
  // The image's columns are then copied out of the phases.
  void compute_row_in_phases(u64 plane, u64 y, Element* phases) const noexcept {
    const u64 stride = shape.stride_w;
    std::fill(phases, phases + stride * phase_length, Element(+0.0));
    for_grid_rows(y + shape.pad_h, [&](u64 gi, u64 ki) {
      for (u64 kj = 0; kj < shape.kernel_w; ++kj) {
        const u64 q = kj / stride;
        QUILT_DEBUG_CHECK(q + counts.grid_w <= phase_length, "a patch row's run lies inside its phase");
        add(phases + (kj % stride) * phase_length + q, run_of(plane, gi, ki, kj), nullptr, counts.grid_w);
      }
    });
    Element* const row = out + (plane * shape.height + y) * shape.width;
    const u64 end = shape.width + shape.pad_w;  // canvas columns [pad_w, end) are the image's
    for (u64 r = 0; r < stride; ++r) {
      const Element* const phase = phases + r * phase_length;
      u64 m = r >= shape.pad_w ? 0 : (shape.pad_w - r + stride - 1) / stride;
      for (u64 column = m * stride + r; column < end; column += stride, ++m) row[column - shape.pad_w] = phase[m];
    }
  }

  // A piece of the pool's work: bands [begin, end) of all the planes' bands, plane by plane, in
  // the floating-point environment the kernels compute in.
  void compute_units(u64 begin, u64 end) const {
    const platform::DefaultFloatEnvironment default_environment;
    Scratch<Element> phases(phase_length != 0 ? shape.stride_w * phase_length : 0);
    for (u64 unit = begin; unit < end; ++unit) {
      const u64 plane = unit / bands;
      const u64 first = unit % bands * band_rows;
      const u64 stop = std::min(shape.height, first + band_rows);
      for (u64 y = first; y < stop; ++y) {
        if (phase_length == 0) {
          compute_row(plane, y);
        } else {
          compute_row_in_phases(plane, y, phases.data());
        }
      }
    }
  }
};

// Enough units that the pool's threads share the work evenly (about four per thread), and no
// more: a plane's rows in as few bands as that allows.
constexpr u64 units_per_thread = 4;

}  // namespace

std::optional<ColumnsCounts> columns_counts(const ColumnsShape& shape) noexcept {
  if (shape.images == 0 || shape.channels == 0 || shape.height == 0 || shape.width == 0 || shape.kernel_h == 0 ||
      shape.kernel_w == 0 || shape.stride_h == 0 || shape.stride_w == 0) {
    return std::nullopt;
  }
  u64 padded_h = 0;
  u64 padded_w = 0;
  if (!multiply(shape.pad_h, 2, padded_h) || __builtin_add_overflow(padded_h, shape.height, &padded_h) ||
      !multiply(shape.pad_w, 2, padded_w) || __builtin_add_overflow(padded_w, shape.width, &padded_w) ||
      shape.kernel_h > padded_h || shape.kernel_w > padded_w) {
    return std::nullopt;
  }
  ColumnsCounts counts{(padded_h - shape.kernel_h) / shape.stride_h + 1,
                       (padded_w - shape.kernel_w) / shape.stride_w + 1, 0, 0};
  u64 planes = 0;
  u64 per_plane = 0;
  if (!multiply(shape.images, shape.channels, planes) || !multiply(shape.kernel_h, shape.kernel_w, per_plane) ||
      !multiply(per_plane, counts.grid_h, per_plane) || !multiply(per_plane, counts.grid_w, per_plane) ||
      !multiply(per_plane, planes, counts.columns_length) || !multiply(shape.height, shape.width, per_plane) ||
      !multiply(per_plane, planes, counts.out_length)) {
    return std::nullopt;
  }
  return counts;
}

template <class Element>
void fold_columns(ConstView<Element> columns, MutView<Element> out, const ColumnsShape& shape, PoolAccess pool) {
  const std::optional<ColumnsCounts> counts = columns_counts(shape);
  if (!counts || counts->columns_length != columns.length() || counts->out_length != out.length()) {
    platform::raise_failure(std::string_view("fold_columns: a shape whose counts exist, and views of the columns "
                                             "and the output that hold exactly them"));
  }
  platform::ThreadPool& thread_pool = pool();
  const u64 planes = shape.images * shape.channels;
  const u64 wanted = units_per_thread * static_cast<u64>(thread_pool.thread_count());
  const u64 bands = planes >= wanted ? 1 : std::min(shape.height, (wanted + planes - 1) / planes);
  const u64 band_rows = (shape.height + bands - 1) / bands;
  // Bands of band_rows rows: as many as it takes, never an empty one.
  const u64 used_bands = (shape.height + band_rows - 1) / band_rows;
  // Rows in phases for strides above 1, where their scratch stays near a row's size: the canvas
  // no more than three rows wide (padding at most the width), the stride at most the canvas
  // (capped: beyond it the grid is one column either way), so stride_w phases of ⌈canvas /
  // stride⌉ columns each hold at most two canvas rows. (Padding wider than the image is summed
  // on the row itself, column by column.)
  const u64 canvas_w = shape.width + 2 * shape.pad_w;
  ColumnsShape capped = shape;
  capped.stride_w = std::min(shape.stride_w, canvas_w);
  const u64 phase_length = capped.stride_w > 1 && shape.pad_w <= shape.width ? (canvas_w - 1) / capped.stride_w + 1 : 0;
  const ColumnsFold<Element> sum{columns.data(), out.data(), capped, *counts, used_bands, band_rows, phase_length,
                                 add_terms_of<Element>(preferred_line_fold_isa())};
  dispatch_units_unless_small(thread_pool, planes * used_bands, columns.length(), out.length(),
                              [&](u64 begin, u64 end) { sum.compute_units(begin, end); });
}

template void fold_columns<float>(ConstView<float>, MutView<float>, const ColumnsShape&, PoolAccess);
template void fold_columns<double>(ConstView<double>, MutView<double>, const ColumnsShape&, PoolAccess);

}  // namespace quilt::kernel
