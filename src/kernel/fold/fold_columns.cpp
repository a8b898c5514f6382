#include "kernel/fold/fold_columns.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "kernel/line_fold/line_fold.hpp"
#include "kernel/support/checked_math.hpp"
#include "kernel/support/unit_dispatch.hpp"
#include "platform/allocation.hpp"
#include "platform/debug_check.hpp"
#include "platform/failure.hpp"
#include "platform/float_environment.hpp"

namespace quilt::kernel {
namespace {

// Along one axis, the grid positions g whose offset k lands inside [pad, pad + extent) of the
// canvas, [lo, hi): those with 0 <= g·stride + k − pad < extent (none: lo == hi).
struct Reach {
  u64 lo;
  u64 hi;
};

// ⌈a / b⌉ for b >= 1, without the a + b − 1 that could wrap.
u64 ceil_div(u64 a, u64 b) noexcept { return a / b + (a % b != 0 ? 1 : 0); }

Reach reached(u64 kj, u64 grid, u64 stride, u64 pad, u64 extent) noexcept {
  // g·stride >= pad − kj, and g·stride < extent + pad − kj; extent + pad does not wrap (it is at
  // most the padded canvas's extent, see columns_counts).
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
  u64 bands;              // row bands per plane (image, channel)
  u64 band_rows;          // rows in each band but a plane's last
  u64 phase_length;       // canvas columns of one phase, ⌈canvas width / stride_w⌉
  AddTerms<Element> add;  // the line fold's variant for this processor

  u64 cached_rows;  // rows summed together, a band that stays in a thread's cache

  // Patch row gi's values at offset (ki, kj), one per grid column.
  const Element* run_of(u64 plane, u64 gi, u64 ki, u64 kj) const noexcept {
    const u64 patches = counts.grid_h * counts.grid_w;
    return columns + ((plane * shape.kernel_h + ki) * shape.kernel_w + kj) * patches + gi * counts.grid_w;
  }

  // The offsets ki at which any grid row reaches image rows [y0, y1), as [lo, hi): from the
  // highest grid row reaching the band to the lowest, so that strides longer than the band do
  // not visit every offset of the kernel for each band.
  Reach offsets_on(u64 y0, u64 y1) const noexcept {
    const u64 top = y0 + shape.pad_h;  // canvas rows [top, bottom)
    const u64 bottom = y1 + shape.pad_h;
    const u64 lowest = top >= shape.kernel_h ? (top - shape.kernel_h) / shape.stride_h + 1 : 0;
    const u64 highest = std::min(counts.grid_h - 1, (bottom - 1) / shape.stride_h);
    if (lowest > highest) return Reach{0, 0};
    return Reach{top > highest * shape.stride_h ? top - highest * shape.stride_h : 0,
                 std::min(shape.kernel_h, bottom - lowest * shape.stride_h)};
  }

  // The grid rows whose row ki lands on image rows [y0, y1): those gi with y0 <= gi·stride_h + ki
  // − pad_h < y1, consecutive, so their runs at one offset are one stretch of the columns.
  Reach grid_rows_on(u64 ki, u64 y0, u64 y1) const noexcept {
    return reached(ki, counts.grid_h, shape.stride_h, shape.pad_h + y0, y1 - y0);
  }

  // Image rows [y0, y1) of plane `plane`, zeroed, then the offsets (ki, kj) in increasing order,
  // each adding the runs of every grid row it brings onto them: a pixel meets its patches at
  // increasing offsets, which is decreasing patch number (see the header). Each run lands on
  // every stride_w-th column of its row from its first, where it lies inside the image; for
  // stride_w 1 one contiguous run, added at the line fold's width.
  void compute_band(u64 plane, u64 y0, u64 y1) const noexcept {
    const u64 width = shape.width;
    const u64 stride = shape.stride_w;
    Element* const rows = out + plane * shape.height * width;
    std::fill(rows + y0 * width, rows + y1 * width, Element(+0.0));
    const Reach offsets = offsets_on(y0, y1);
    for (u64 ki = offsets.lo; ki < offsets.hi; ++ki) {
      const Reach grid_rows = grid_rows_on(ki, y0, y1);
      if (grid_rows.lo == grid_rows.hi) continue;
      for (u64 kj = 0; kj < shape.kernel_w; ++kj) {
        const Reach reach = reached(kj, counts.grid_w, stride, shape.pad_w, width);
        if (reach.lo == reach.hi) continue;
        const u64 x_first = reach.lo * stride + kj - shape.pad_w;
        QUILT_DEBUG_CHECK((reach.hi - 1) * stride + kj - shape.pad_w < width,
                          "a patch row's run lies inside the image row");
        for (u64 gi = grid_rows.lo; gi < grid_rows.hi; ++gi) {
          Element* const row = rows + (gi * shape.stride_h + ki - shape.pad_h) * width;
          const Element* const values = run_of(plane, gi, ki, kj);
          if (stride == 1) {
            add(row + x_first, values + reach.lo, nullptr, reach.hi - reach.lo);
          } else {
            Element* target = row + x_first;
            for (u64 gj = reach.lo; gj < reach.hi; ++gj, target += stride) *target = *target + values[gj];
          }
        }
      }
    }
  }

  // compute_band for stride_w above 1, each canvas row cut into its stride_w phases: phase r
  // holds canvas columns r, r + stride_w, r + 2·stride_w, ..., at r·phase_length + m for column
  // m·stride_w + r. Offset kj = q·stride_w + r of grid column gj lands on column (gj + q)·stride_w
  // + r, so each run at offset kj is one contiguous run of phase r, from m = q: added there at
  // the line fold's width, in the same order as onto the row itself. The image's columns are then
  // copied out of the phases. `phases` holds (y1 − y0) rows of them.
  void compute_band_in_phases(u64 plane, u64 y0, u64 y1, Element* phases) const noexcept {
    const u64 stride = shape.stride_w;
    const u64 row_phases = stride * phase_length;
    std::fill(phases, phases + (y1 - y0) * row_phases, Element(+0.0));
    const Reach offsets = offsets_on(y0, y1);
    for (u64 ki = offsets.lo; ki < offsets.hi; ++ki) {
      const Reach grid_rows = grid_rows_on(ki, y0, y1);
      if (grid_rows.lo == grid_rows.hi) continue;
      // kj = q·stride + r, counted without dividing.
      for (u64 kj = 0, q = 0, r = 0; kj < shape.kernel_w; ++kj, r = r + 1 == stride ? 0 : r + 1, q += r == 0) {
        QUILT_DEBUG_CHECK(q == kj / stride && r == kj % stride && q + counts.grid_w <= phase_length,
                          "a patch row's run lies inside its phase");
        Element* const phase = phases + r * phase_length + q;
        for (u64 gi = grid_rows.lo; gi < grid_rows.hi; ++gi) {
          const u64 y = gi * shape.stride_h + ki - shape.pad_h;
          add(phase + (y - y0) * row_phases, run_of(plane, gi, ki, kj), nullptr, counts.grid_w);
        }
      }
    }
    const u64 end = shape.width + shape.pad_w;  // canvas columns [pad_w, end) are the image's
    for (u64 y = y0; y < y1; ++y) {
      Element* const row = out + (plane * shape.height + y) * shape.width;
      for (u64 r = 0; r < stride; ++r) {
        const Element* const phase = phases + (y - y0) * row_phases + r * phase_length;
        u64 m = r >= shape.pad_w ? 0 : ceil_div(shape.pad_w - r, stride);
        for (u64 column = m * stride + r; column < end; column += stride, ++m) row[column - shape.pad_w] = phase[m];
      }
    }
  }

  // A piece of the pool's work: bands [begin, end) of all the planes' bands, plane by plane, each
  // in runs of cached_rows rows, in the floating-point environment the kernels compute in.
  void compute_units(u64 begin, u64 end) const {
    const platform::DefaultFloatEnvironment default_environment;
    Scratch<Element> phases(phase_length != 0 ? cached_rows * shape.stride_w * phase_length : 0);
    for (u64 unit = begin; unit < end; ++unit) {
      const u64 plane = unit / bands;
      const u64 first = unit % bands * band_rows;
      const u64 stop = std::min(shape.height, first + band_rows);
      for (u64 y0 = first; y0 < stop; y0 += cached_rows) {
        const u64 y1 = std::min(stop, y0 + cached_rows);
        if (phase_length == 0) {
          compute_band(plane, y0, y1);
        } else {
          compute_band_in_phases(plane, y0, y1, phases.data());
        }
      }
    }
  }
};

// The output rows summed together: about this many bytes of them (or of their phases), which a
// thread's second-level cache holds while every offset passes over them.
constexpr u64 cached_band_bytes = u64{64} << 10;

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
  if (!product_fits(shape.pad_h, 2, padded_h) || !sum_fits(padded_h, shape.height, padded_h) ||
      !product_fits(shape.pad_w, 2, padded_w) || !sum_fits(padded_w, shape.width, padded_w) ||
      shape.kernel_h > padded_h || shape.kernel_w > padded_w) {
    return std::nullopt;
  }
  ColumnsCounts counts{(padded_h - shape.kernel_h) / shape.stride_h + 1,
                       (padded_w - shape.kernel_w) / shape.stride_w + 1, 0, 0};
  u64 planes = 0;
  u64 per_plane = 0;
  if (!product_fits(shape.images, shape.channels, planes) || !product_fits(shape.kernel_h, shape.kernel_w, per_plane) ||
      !product_fits(per_plane, counts.grid_h, per_plane) || !product_fits(per_plane, counts.grid_w, per_plane) ||
      !product_fits(per_plane, planes, counts.columns_length) || !product_fits(shape.height, shape.width, per_plane) ||
      !product_fits(per_plane, planes, counts.out_length)) {
    return std::nullopt;
  }
  return counts;
}

template <class Element>
void fold_columns(ConstView<Element> columns, MutView<Element> out, const ColumnsShape& shape, PoolAccess pool) {
  const std::optional<ColumnsCounts> counts = columns_counts(shape);
  if (!counts || counts->columns_length != columns.length() || counts->out_length != out.length()) {
    platform::raise_failure(
        std::string_view("fold_columns: a shape whose counts exist, and views of the columns "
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
  const u64 row_bytes = (phase_length != 0 ? capped.stride_w * phase_length : shape.width) * sizeof(Element);
  const u64 cached_rows = std::max<u64>(1, cached_band_bytes / row_bytes);
  const ColumnsFold<Element> sum{
      columns.data(), out.data(), capped,       *counts,
      used_bands,     band_rows,  phase_length, add_terms_of<Element>(preferred_line_fold_isa()),
      cached_rows};
  dispatch_units_unless_small(thread_pool, planes * used_bands, columns.length(), out.length(),
                              [&](u64 begin, u64 end) { sum.compute_units(begin, end); });
}

template void fold_columns<float>(ConstView<float>, MutView<float>, const ColumnsShape&, PoolAccess);
template void fold_columns<double>(ConstView<double>, MutView<double>, const ColumnsShape&, PoolAccess);

}  // namespace quilt::kernel
