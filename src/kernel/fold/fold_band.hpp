// The fold of a band of image lines from the grid rows that reach it, their patches held in two
// runs that need not be neighbours in memory (a ring of grid rows that wraps inside the band), and
// the band divided by weights given with it.
//
// The geometry is the band's own canvas of 1 to 3 spatial axes: grid rows (a volume's grid slabs)
// [0, grid_h) of it, lines (planes) [first, stop) of its first axis in the output [c][stop −
// first][..]. Grid rows [0, split) are the patches [split·grid_w][c][..patch] of `head`, rows
// [split, grid_h) those of `tail`. Every
// element is the sum, from +0.0 in decreasing patch number, of the (windowed) terms landing on it,
// each rounded on its own: the same bits as the fold of all the band's patches in one run.
#pragma once

#include <optional>

#include "kernel/fold/fold_nd.hpp"
#include "kernel/support/geometry.hpp"
#include "kernel/support/pool_access.hpp"
#include "kernel/support/views.hpp"

namespace quilt::kernel {

template <class Element>
struct BandPatches {
  ConstView<Element> head;  // grid rows [0, split)
  ConstView<Element> tail;  // grid rows [split, grid_h)
  u64 split;
};

// Line (plane) y of the band divided by line y − first mod period of `weights` ([period][..]), `fill`
// where that weight is zero: as a reconstruction divides its sums.
template <class Element>
struct BandDivision {
  ConstView<Element> weights;
  u64 period;
  Element fill;
};

// The lengths a band's views must have: the grid rows [0, split) and [split, grid_h) of patches,
// the output's lines [first, stop) of every channel, the window (one patch of one channel) and
// the weights' period lines.
struct BandLengths {
  u64 head;
  u64 tail;
  u64 out;
  u64 window;
  u64 weights;
};

// The lengths of a band of `rows` whose patches split at grid row `split`, and of `period` lines
// of weights: nothing unless the geometry has 1 to 3 spatial axes, strides and patch sizes of at
// least 1 and patches no larger than the canvas, `rows` lies inside its first axis and `split` is
// at most the grid's rows, and every length (weights included, whether used or not) fits in 64
// bits.
std::optional<BandLengths> fold_band_lengths(const FoldGeometry& geometry, AxisRange rows, u64 split,
                                             u64 period) noexcept;

// True when the call can be computed without a check: fold_band_lengths has the lengths, and the
// views have exactly them (the window when given; the weights when given, with a period of at
// least 1).
bool fold_band_admits(const FoldGeometry& geometry, AxisRange rows, u64 split, u64 head_length, u64 tail_length,
                      u64 out_length, std::optional<u64> window_length, std::optional<u64> weights_length,
                      u64 period) noexcept;

// The band's fold into `out`, divided where `division` is given. Runs on the pool when large.
template <class Element>
void fold_band(const BandPatches<Element>& patches, MutView<Element> out, const FoldGeometry& geometry,
               std::optional<ConstView<Element>> window, AxisRange rows,
               const std::optional<BandDivision<Element>>& division, PoolAccess pool);

extern template void fold_band<float>(const BandPatches<float>&, MutView<float>, const FoldGeometry&,
                                      std::optional<ConstView<float>>, AxisRange,
                                      const std::optional<BandDivision<float>>&, PoolAccess);
extern template void fold_band<double>(const BandPatches<double>&, MutView<double>, const FoldGeometry&,
                                       std::optional<ConstView<double>>, AxisRange,
                                       const std::optional<BandDivision<double>>&, PoolAccess);

}  // namespace quilt::kernel
