#include "kernel/band_fold.hpp"

#include <algorithm>

#include "kernel/line_division.hpp"
#include "kernel/line_fold.hpp"
#include "kernel/unit_dispatch.hpp"
#include "platform/debug_check.hpp"
#include "platform/float_environment.hpp"

namespace quilt::kernel {
namespace {

bool product_fits(u64 a, u64 b, u64& product) noexcept { return !__builtin_mul_overflow(a, b, &product); }

// A signal is a plane of one-element lines, so that its band is a range of lines.
struct Plane {
  u64 channels;
  SpatialAxis y;
  SpatialAxis x;
};

Plane plane_of(const FoldGeometry& geometry) noexcept {
  if (geometry.spatial_axes() == 1) return Plane{geometry.channels(), geometry.axis(0), SpatialAxis{1, 1, 1}};
  return Plane{geometry.channels(), geometry.axis(0), geometry.axis(1)};
}

// One run of neighbouring grid rows [row_first, row_stop) as a planar fold of its own: a canvas
// whose line 0 is line row_first·sh of the band's, onto the band's output, accumulating.
template <class Element>
struct RunFold {
  const Element* patches;
  u64 row_first;
  u64 row_stop;
};

template <class Element>
struct BandFold {
  Plane plane;
  RunFold<Element> runs[2];  // the tail first: higher grid rows come first in every sum
  const Element* window;
  Element* out;
  AxisRange rows;
  const BandDivision<Element>* division;
  LineFoldIsa isa;

  u64 line_count() const noexcept { return rows.stop - rows.first; }
  u64 out_channel_stride() const noexcept { return line_count() * plane.x.extent; }

  // Band lines [begin, end): zeroed, then every run's terms added on, higher runs first, which
  // gives each element its terms in decreasing patch number from +0.0, then divided.
  void compute(u64 begin, u64 end) const {
    const u64 w = plane.x.extent;
    for (u64 ch = 0; ch < plane.channels; ++ch) {
      Element* const first = out + ch * out_channel_stride() + (begin - rows.first) * w;
      std::fill(first, first + (end - begin) * w, Element(+0.0));
    }
    const u64 sh = plane.y.stride;
    for (const RunFold<Element>& run : runs) {
      if (run.row_first == run.row_stop) continue;
      const u64 top = run.row_first * sh;
      const u64 bottom = (run.row_stop - run.row_first - 1) * sh + plane.y.patch + top;
      const u64 lo = std::max(begin, top);
      const u64 hi = std::min(end, bottom);
      if (lo >= hi) continue;
      const FoldGeometry canvas(plane.channels, {SpatialAxis{bottom - top, plane.y.patch, sh}, plane.x});
      // The output's first line on the run's canvas: the band's first line, or, where the run
      // starts below it, the run's own first line (the output pointer moved down to it).
      const u64 out_first = rows.first > top ? rows.first - top : 0;
      Element* const run_out = out + (top > rows.first ? (top - rows.first) * w : 0);
      const u64 patch_plane = plane.y.patch * plane.x.patch;
      const LineLayout layout{plane.channels * patch_plane, patch_plane, out_channel_stride(), out_first};
      const LinePlan<Element> plan{run.patches, window,  run_out, canvas,       FoldGrid(canvas),
                                   false,       layout,  true,    LineFinish{nullptr, nullptr}};
      fold_lines(plan, isa, lo - top, hi - top);
    }
    if (division == nullptr) return;
    const Element* const weights = division->weights.data();
    for (u64 y = begin; y < end; ++y) {
      const Element* const line_weights = weights + (y - rows.first) % division->period * w;
      for (u64 ch = 0; ch < plane.channels; ++ch) {
        divide_line(out + ch * out_channel_stride() + (y - rows.first) * w, line_weights, w, division->fill);
      }
    }
  }
};

}  // namespace

bool band_fold_admits(const FoldGeometry& geometry, AxisRange rows, u64 split, u64 head_length, u64 tail_length,
                      u64 out_length, std::optional<u64> window_length, std::optional<u64> weights_length,
                      u64 period) noexcept {
  const std::size_t axes = geometry.spatial_axes();
  if (axes < 1 || axes > 2) return false;
  const Plane plane = plane_of(geometry);
  for (const SpatialAxis& axis : {plane.y, plane.x}) {
    if (axis.stride == 0 || axis.patch == 0 || axis.patch > axis.extent) return false;
  }
  if (rows.first > rows.stop || rows.stop > plane.y.extent) return false;
  const u64 grid_h = grid_positions(plane.y);
  if (split > grid_h) return false;
  u64 patch = 0;
  u64 row_length = 0;
  u64 head = 0;
  u64 tail = 0;
  u64 out = 0;
  u64 window = 0;
  u64 weights = 0;
  if (!product_fits(plane.channels, plane.y.patch, patch) || !product_fits(patch, plane.x.patch, patch) ||
      !product_fits(patch, grid_positions(plane.x), row_length) || !product_fits(row_length, split, head) ||
      !product_fits(row_length, grid_h - split, tail) || !product_fits(plane.channels, rows.stop - rows.first, out) ||
      !product_fits(out, plane.x.extent, out) || !product_fits(plane.y.patch, plane.x.patch, window) ||
      !product_fits(period, plane.x.extent, weights)) {
    return false;
  }
  if (head != head_length || tail != tail_length || out != out_length) return false;
  if (window_length && *window_length != window) return false;
  return !weights_length || (period >= 1 && *weights_length == weights);
}

template <class Element>
void fold_band(const BandPatches<Element>& patches, MutView<Element> out, const FoldGeometry& geometry,
               std::optional<ConstView<Element>> window, AxisRange rows,
               const std::optional<BandDivision<Element>>& division, PoolAccess pool) {
  QUILT_DEBUG_CHECK(band_fold_admits(geometry, rows, patches.split, patches.head.length(), patches.tail.length(),
                                     out.length(), window ? std::optional<u64>(window->length()) : std::nullopt,
                                     division ? std::optional<u64>(division->weights.length()) : std::nullopt,
                                     division ? division->period : 1),
                    "a band's fold is computed only for a call that cannot fail");
  platform::ThreadPool& thread_pool = pool();
  const Plane plane = plane_of(geometry);
  const u64 grid_h = grid_positions(plane.y);
  const BandFold<Element> fold{plane,
                               {RunFold<Element>{patches.tail.data(), patches.split, grid_h},
                                RunFold<Element>{patches.head.data(), 0, patches.split}},
                               window ? window->data() : nullptr,
                               out.data(),
                               rows,
                               division ? &*division : nullptr,
                               preferred_line_fold_isa()};
  const u64 lines = rows.stop - rows.first;
  if (lines == 0 || plane.channels == 0) return;
  // Blocks of lines, about two per thread: a band is short, and a block reads a run of each
  // patch's lines as long as its height, so blocks are kept as tall as the threads allow.
  const u64 wanted = 2 * static_cast<u64>(std::max<std::size_t>(thread_pool.thread_count(), 1));
  const u64 block_lines = std::max<u64>(1, (lines + wanted - 1) / wanted);
  const u64 blocks = (lines + block_lines - 1) / block_lines;
  auto compute_blocks = [&](u64 begin, u64 end) {
    const platform::DefaultFloatEnvironment default_environment;
    for (u64 block = begin; block < end; ++block) {
      const u64 first = rows.first + block * block_lines;
      fold.compute(first, std::min(rows.stop, first + block_lines));
    }
  };
  dispatch_units_unless_small(thread_pool, blocks, patches.head.length() + patches.tail.length(), out.length(),
                              compute_blocks);
}

template void fold_band<float>(const BandPatches<float>&, MutView<float>, const FoldGeometry&,
                               std::optional<ConstView<float>>, AxisRange, const std::optional<BandDivision<float>>&,
                               PoolAccess);
template void fold_band<double>(const BandPatches<double>&, MutView<double>, const FoldGeometry&,
                                std::optional<ConstView<double>>, AxisRange,
                                const std::optional<BandDivision<double>>&, PoolAccess);

}  // namespace quilt::kernel
