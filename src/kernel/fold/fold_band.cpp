#include "kernel/fold/fold_band.hpp"

#include <algorithm>

#include "kernel/line_fold/line_fold.hpp"
#include "kernel/support/checked_math.hpp"
#include "kernel/support/gather.hpp"
#include "kernel/support/unit_dispatch.hpp"
#include "kernel/weights/line_division.hpp"
#include "platform/debug_check.hpp"
#include "platform/float_environment.hpp"

namespace quilt::kernel {
namespace {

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

// A band of lines from grid rows [0, split) at `head` and [split, grid_h) at `tail`, computed in
// blocks of lines. Each grid row reaching a block is folded onto it as a planar fold of its own
// (a one-row grid), cut down to the lines of its patches that land in the block: the line fold
// reads, and fetches ahead, a patch's whole plan, which for a short block of a tall patch would
// be mostly lines that land elsewhere.
template <class Element>
struct BandFold {
  Plane plane;
  const Element* head;
  const Element* tail;
  u64 split;
  const Element* window;
  Element* out;
  AxisRange rows;
  const BandDivision<Element>* division;
  LineFoldIsa isa;

  u64 line_count() const noexcept { return rows.stop - rows.first; }
  u64 out_channel_stride() const noexcept { return line_count() * plane.x.extent; }
  u64 patch_plane() const noexcept { return plane.y.patch * plane.x.patch; }
  u64 patch_stride() const noexcept { return plane.channels * patch_plane(); }
  u64 row_length() const noexcept { return grid_positions(plane.x) * patch_stride(); }

  // Band lines [begin, end): zeroed, then the terms of every grid row reaching them added on,
  // the rows bottom-up (each row's patches right to left within its plan): every element gets
  // its terms in decreasing patch number from +0.0. Then divided.
  void compute(u64 begin, u64 end) const {
    const u64 w = plane.x.extent;
    for (u64 ch = 0; ch < plane.channels; ++ch) {
      Element* const first = out + ch * out_channel_stride() + (begin - rows.first) * w;
      std::fill(first, first + (end - begin) * w, Element(+0.0));
    }
    // The grid rows [lowest, highest] that reach the block: from the lowest reaching its first
    // line to the highest starting at or above its last.
    const u64 lowest = covering_range(begin, plane.y.patch, plane.y.stride, grid_positions(plane.y)).lo;
    const u64 highest = std::min(grid_positions(plane.y) - 1, (end - 1) / plane.y.stride);
    if (lowest <= highest) {
      const LineLayout layout{patch_stride(), patch_plane(), out_channel_stride(), 0};
      for (u64 g = highest;; --g) {
        const u64 top = g * plane.y.stride;
        // The lines [first_line, stop_line) of the row's patches that land in the block (none
        // where the row lies between the block's lines, for strides beyond the patch).
        const u64 first_line = std::max(begin, top) - top;
        const u64 stop_line = std::min(end, top + plane.y.patch) - top;
        if (first_line < stop_line) {
          const Element* const row = g >= split ? tail + (g - split) * row_length() : head + g * row_length();
          const u64 lines = stop_line - first_line;
          const FoldGeometry cut(plane.channels, {SpatialAxis{lines, lines, 1}, plane.x});
          const LinePlan<Element> plan{row + first_line * plane.x.patch,
                                       window == nullptr ? nullptr : window + first_line * plane.x.patch,
                                       out + (top + first_line - rows.first) * w,
                                       cut,
                                       FoldGrid(cut),
                                       false,
                                       layout,
                                       true,
                                       LineFinish{nullptr, nullptr}};
          fold_lines(plan, isa, 0, lines);
        }
        if (g == lowest) break;
      }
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

// A volume's band is a range of its planes, each the sum of the grid slabs reaching it: slab gz
// lies in the tail when gz ≥ split. Each plane is computed in blocks of lines.
template <class Element>
struct VolumeBandFold {
  u64 channels;
  SpatialAxis z;
  SpatialAxis y;
  SpatialAxis x;
  const Element* head;
  const Element* tail;
  u64 split;
  const Element* window;
  Element* out;
  AxisRange planes;
  const BandDivision<Element>* division;
  LineFoldIsa isa;

  u64 grid_z() const noexcept { return grid_positions(z); }
  u64 patch_plane() const noexcept { return y.patch * x.patch; }
  u64 patch_channel_stride() const noexcept { return z.patch * patch_plane(); }
  u64 patch_stride() const noexcept { return channels * patch_channel_stride(); }
  u64 slab_length() const noexcept { return grid_positions(y) * grid_positions(x) * patch_stride(); }
  u64 out_plane() const noexcept { return y.extent * x.extent; }
  u64 out_channel_stride() const noexcept { return (planes.stop - planes.first) * out_plane(); }
  Element* plane_out(u64 plane) const noexcept { return out + (plane - planes.first) * out_plane(); }

  // Lines [begin, end) of plane `plane`: zeroed, the slabs reaching it added on in decreasing
  // order (decreasing patch number within each element), then divided.
  void compute(u64 plane, u64 begin, u64 end) const {
    const u64 w = x.extent;
    for (u64 ch = 0; ch < channels; ++ch) {
      Element* const first = plane_out(plane) + ch * out_channel_stride() + begin * w;
      std::fill(first, first + (end - begin) * w, Element(+0.0));
    }
    const CoveringRange slabs = covering_range(plane, z.patch, z.stride, grid_z());
    if (!slabs.empty()) {
      const FoldGeometry planar(channels, {y, x});
      const LineLayout layout{patch_stride(), patch_channel_stride(), out_channel_stride(), 0};
      for (u64 gz = slabs.hi;; --gz) {
        const u64 kz = plane - gz * z.stride;
        const Element* const slab = gz >= split ? tail + (gz - split) * slab_length() : head + gz * slab_length();
        const LinePlan<Element> plan{slab + kz * patch_plane(),
                                     window == nullptr ? nullptr : window + kz * patch_plane(),
                                     plane_out(plane),
                                     planar,
                                     FoldGrid(planar),
                                     false,
                                     layout,
                                     true,
                                     LineFinish{nullptr, nullptr}};
        fold_lines(plan, isa, begin, end);
        if (gz == slabs.lo) break;
      }
    }
    if (division == nullptr) return;
    const Element* const weights = division->weights.data() + (plane - planes.first) % division->period * out_plane();
    for (u64 line = begin; line < end; ++line) {
      for (u64 ch = 0; ch < channels; ++ch) {
        divide_line(plane_out(plane) + ch * out_channel_stride() + line * w, weights + line * w, w, division->fill);
      }
    }
  }
};

// About two blocks per thread over `lines` lines (of each of `planes` planes), as tall as that
// allows: a band is short, and a block reads runs of each patch as long as the block is tall.
struct BandBlocks {
  u64 per_plane;
  u64 lines;
  u64 units;
};

BandBlocks band_blocks(u64 planes, u64 lines, std::size_t threads) noexcept {
  const u64 wanted = 2 * static_cast<u64>(std::max<std::size_t>(threads, 1));
  const u64 per_plane = planes >= wanted ? 1 : std::min(lines, (wanted + planes - 1) / planes);
  const u64 block_lines = (lines + per_plane - 1) / per_plane;
  const u64 blocks = (lines + block_lines - 1) / block_lines;
  return BandBlocks{blocks, block_lines, planes * blocks};
}

// The volume's band lengths, multiplied in this order: a grid slab c·pz·(py·gy)·(px·gx), a plane
// ny·nx of the output, the planes' span plane·(stop − first)·c.
std::optional<BandLengths> volume_band_lengths(const FoldGeometry& geometry, AxisRange planes, u64 split,
                                               u64 period) noexcept {
  const SpatialAxis& z = geometry.axis(0);
  u64 slab = geometry.channels();
  u64 window = 1;
  u64 plane = 1;
  for (std::size_t index = 0; index < 3; ++index) {
    const SpatialAxis& axis = geometry.axis(index);
    if (!product_fits(slab, axis.patch, slab) || !product_fits(window, axis.patch, window) ||
        (index > 0 && (!product_fits(slab, grid_positions(axis), slab) || !product_fits(plane, axis.extent, plane)))) {
      return std::nullopt;
    }
  }
  BandLengths lengths{};
  lengths.window = window;
  if (!product_fits(slab, split, lengths.head) || !product_fits(slab, grid_positions(z) - split, lengths.tail) ||
      !product_fits(plane, planes.stop - planes.first, lengths.out) ||
      !product_fits(lengths.out, geometry.channels(), lengths.out) || !product_fits(plane, period, lengths.weights)) {
    return std::nullopt;
  }
  return lengths;
}

// A plane's (a signal's, as a plane of one-element lines) band lengths, multiplied in this order:
// a grid row c·py·px·gx, the output c·(stop − first)·nx, the window py·px, the weights period·nx.
std::optional<BandLengths> plane_band_lengths(const FoldGeometry& geometry, AxisRange rows, u64 split,
                                              u64 period) noexcept {
  const Plane plane = plane_of(geometry);
  const u64 grid_h = grid_positions(plane.y);
  u64 patch = 0;
  u64 row_length = 0;
  BandLengths lengths{};
  if (!product_fits(plane.channels, plane.y.patch, patch) || !product_fits(patch, plane.x.patch, patch) ||
      !product_fits(patch, grid_positions(plane.x), row_length) || !product_fits(row_length, split, lengths.head) ||
      !product_fits(row_length, grid_h - split, lengths.tail) ||
      !product_fits(plane.channels, rows.stop - rows.first, lengths.out) ||
      !product_fits(lengths.out, plane.x.extent, lengths.out) ||
      !product_fits(plane.y.patch, plane.x.patch, lengths.window) ||
      !product_fits(period, plane.x.extent, lengths.weights)) {
    return std::nullopt;
  }
  return lengths;
}

}  // namespace

std::optional<BandLengths> fold_band_lengths(const FoldGeometry& geometry, AxisRange rows, u64 split,
                                             u64 period) noexcept {
  const std::size_t axes = geometry.spatial_axes();
  if (axes < 1 || axes > 3) return std::nullopt;
  for (std::size_t index = 0; index < axes; ++index) {
    const SpatialAxis& axis = geometry.axis(index);
    if (axis.stride == 0 || axis.patch == 0 || axis.patch > axis.extent) return std::nullopt;
  }
  const SpatialAxis& first_axis = geometry.axis(0);
  if (rows.first > rows.stop || rows.stop > first_axis.extent || split > grid_positions(first_axis)) {
    return std::nullopt;
  }
  return axes == 3 ? volume_band_lengths(geometry, rows, split, period)
                   : plane_band_lengths(geometry, rows, split, period);
}

bool fold_band_admits(const FoldGeometry& geometry, AxisRange rows, u64 split, u64 head_length, u64 tail_length,
                      u64 out_length, std::optional<u64> window_length, std::optional<u64> weights_length,
                      u64 period) noexcept {
  const std::optional<BandLengths> lengths = fold_band_lengths(geometry, rows, split, period);
  if (!lengths || lengths->head != head_length || lengths->tail != tail_length || lengths->out != out_length) {
    return false;
  }
  if (window_length && *window_length != lengths->window) return false;
  return !weights_length || (period >= 1 && *weights_length == lengths->weights);
}

template <class Element>
void fold_band(const BandPatches<Element>& patches, MutView<Element> out, const FoldGeometry& geometry,
               std::optional<ConstView<Element>> window, AxisRange rows,
               const std::optional<BandDivision<Element>>& division, PoolAccess pool) {
  QUILT_DEBUG_CHECK(
      fold_band_admits(geometry, rows, patches.split, patches.head.length(), patches.tail.length(), out.length(),
                       length_of(window), division ? std::optional<u64>(division->weights.length()) : std::nullopt,
                       division ? division->period : 1),
      "a band's fold is computed only for a call that cannot fail");
  platform::ThreadPool& thread_pool = pool();
  const BandDivision<Element>* const divided = division ? &*division : nullptr;
  const u64 read = patches.head.length() + patches.tail.length();
  if (geometry.spatial_axes() == 3) {
    const VolumeBandFold<Element> fold{geometry.channels(),
                                       geometry.axis(0),
                                       geometry.axis(1),
                                       geometry.axis(2),
                                       patches.head.data(),
                                       patches.tail.data(),
                                       patches.split,
                                       window ? window->data() : nullptr,
                                       out.data(),
                                       rows,
                                       divided,
                                       preferred_line_fold_isa()};
    const u64 lines = geometry.axis(1).extent;
    if (rows.stop == rows.first || geometry.channels() == 0) return;
    const BandBlocks blocks = band_blocks(rows.stop - rows.first, lines, thread_pool.thread_count());
    auto compute_volume = [&](u64 begin, u64 end) {
      const platform::DefaultFloatEnvironment default_environment;
      for (u64 unit = begin; unit < end; ++unit) {
        const u64 plane = rows.first + unit / blocks.per_plane;
        const u64 first = unit % blocks.per_plane * blocks.lines;
        fold.compute(plane, first, std::min(lines, first + blocks.lines));
      }
    };
    dispatch_units_unless_small(thread_pool, blocks.units, read, out.length(), compute_volume);
    return;
  }
  const Plane plane = plane_of(geometry);
  const BandFold<Element> fold{plane,
                               patches.head.data(),
                               patches.tail.data(),
                               patches.split,
                               window ? window->data() : nullptr,
                               out.data(),
                               rows,
                               divided,
                               preferred_line_fold_isa()};
  const u64 lines = rows.stop - rows.first;
  if (lines == 0 || plane.channels == 0) return;
  const BandBlocks blocks = band_blocks(1, lines, thread_pool.thread_count());
  auto compute_blocks = [&](u64 begin, u64 end) {
    const platform::DefaultFloatEnvironment default_environment;
    for (u64 block = begin; block < end; ++block) {
      const u64 first = rows.first + block * blocks.lines;
      fold.compute(first, std::min(rows.stop, first + blocks.lines));
    }
  };
  dispatch_units_unless_small(thread_pool, blocks.units, read, out.length(), compute_blocks);
}

template void fold_band<float>(const BandPatches<float>&, MutView<float>, const FoldGeometry&,
                               std::optional<ConstView<float>>, AxisRange, const std::optional<BandDivision<float>>&,
                               PoolAccess);
template void fold_band<double>(const BandPatches<double>&, MutView<double>, const FoldGeometry&,
                                std::optional<ConstView<double>>, AxisRange, const std::optional<BandDivision<double>>&,
                                PoolAccess);

}  // namespace quilt::kernel
