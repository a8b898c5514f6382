// The fold of one to three spatial axes, and the reconstruction fused with it.
//
// Buffers (dense, row-major, last axis fastest): patches [l][c][p1]..[pn], window [p1]..[pn], and
// an output [c][stop − first][n2]..[nn] that holds the range [first, stop) of the first axis of
// the image [c][n1]..[nn]. Patch number p runs over the grid in C order. Every output element is
// the sum, from +0.0 in decreasing patch number, of the (windowed) patch elements that land on
// it, one rounding per product and per sum, as fold_add computes a planar fold: the result is the
// same bit for bit for every thread count, and a planar one is fold_add's.
//
// These entries compute only calls that cannot fail (fold_nd_admits); the binding rejects every
// other call before it gets here.
#pragma once

#include <optional>
#include <span>

#include "kernel/fold/fold_add.hpp"
#include "kernel/line_fold/half_widening.hpp"
#include "kernel/support/geometry.hpp"
#include "kernel/support/views.hpp"

namespace quilt::kernel {

// The lengths a fold's views must have: the grid's patches [l][c][p1]..[pn], the output's
// [c][stop − first][n2]..[nn] and the window's [p1]..[pn]; and the grid's patch count l.
struct FoldNdLengths {
  u64 grid;
  u64 patches;
  u64 out;
  u64 window;
};

// The lengths of a fold of rows `rows`: nothing unless the geometry has 1 to 3 spatial axes, every
// stride and patch size at least 1, every patch no larger than the image, `rows` inside the first
// axis, and every length computable in 64 bits (each product taken axis by axis, outermost first).
std::optional<FoldNdLengths> fold_nd_lengths(const FoldGeometry& geometry, AxisRange rows) noexcept;

// True when the call can be computed without a check: fold_nd_lengths has the lengths, and the
// buffers have exactly them (the window when given).
bool fold_nd_admits(const FoldGeometry& geometry, AxisRange rows, u64 patches_length, u64 out_length,
                    std::optional<u64> window_length) noexcept;

// The fold into `out`. The pool is asked for first, even when there is nothing to compute.
template <class Element>
void fold_nd(ConstView<Element> patches, MutView<Element> out, const FoldGeometry& geometry,
             std::optional<ConstView<Element>> window, AxisRange rows, PoolAccess pool);

// Where an output's elements lie, in elements: from one channel to the next, one plane to the
// next (a volume's; a signal's or image's output has one) and one line to the next, the last axis
// dense. An output of a fold of 1 to 3 axes is planes × lines × elements: a signal's range a
// plane of one-element lines (its whole line one line), an image's rows its lines, a volume's
// planes its planes.
struct OutStrides {
  u64 channel;
  u64 plane;
  u64 line;
};

// The strides of an output given as a fold's caller lays it out, outermost first: from one
// channel to the next, then along each spatial axis but the last (whose elements are adjacent).
// Nothing for another count of strides than the geometry's axes, or a span past 64 bits.
std::optional<OutStrides> out_strides_of(const FoldGeometry& geometry, AxisRange rows,
                                         std::span<const u64> given) noexcept;

// The length of an output of rows `rows` of the geometry's image laid out with `strides`: one
// past its last channel's last element. Nothing unless the strides keep every element apart (a
// line stride at least the lines' width, a plane's at least its lines' span, a channel's at least
// its planes' span) and the length fits in 64 bits.
std::optional<u64> fold_nd_onto_length(const FoldGeometry& geometry, AxisRange rows,
                                       const OutStrides& strides) noexcept;

// True when fold_nd_onto can compute the call without a check: what fold_nd_admits asks of a
// dense output of the same sizes, and an output of fold_nd_onto_length's length.
bool fold_nd_onto_admits(const FoldGeometry& geometry, AxisRange rows, u64 patches_length, u64 out_length,
                         std::optional<u64> window_length, const OutStrides& strides) noexcept;

// The fold's terms added onto `out`, whose every element holds the sum of its earlier terms (from
// patches of a higher number than any here, or +0.0): each element's terms in decreasing patch
// number, one rounding per product and per sum, as the fold adds them after those. A streaming
// consumer that folds a grid's patches from the last to the first in such calls gets the fold's
// bits; with strides, the output may be part of a larger array (a sub-canvas of its patches).
// Elements no patch reaches are left as they are.
template <class Element>
void fold_nd_onto(ConstView<Element> patches, MutView<Element> out, const FoldGeometry& geometry,
                  std::optional<ConstView<Element>> window, AxisRange rows, const OutStrides& strides, PoolAccess pool);

// The fold divided by the summed window weights of each element (the sum of the window values
// landing on it, in the fold's order; the patch count without a window, as the sum of ones would
// give it), `fill` where that is 0. Each line is divided as soon as its sums are complete.
template <class Element>
void reconstruct_nd(ConstView<Element> patches, MutView<Element> out, const FoldGeometry& geometry,
                    std::optional<ConstView<Element>> window, AxisRange rows, Element fill, PoolAccess pool);

// Patches of 16-bit elements, [l][c][p1]..[pn] as for fold_nd, each element the bits of one value
// of `format`.
struct HalfPatches {
  ConstView<std::uint16_t> bits;
  HalfFormat format;
};

// fold_nd and reconstruct_nd of half-precision patches into a single-precision output, with a
// single-precision window: every term is widened (exactly) and then summed as fold_nd sums the
// same values given as float32, the same bits. The patches are widened a few at a time into a
// small buffer of each thread and folded from there, never as a whole; every patch element is
// widened once. The same admission as fold_nd (lengths in elements).
void fold_nd_widened(HalfPatches patches, MutView<float> out, const FoldGeometry& geometry,
                     std::optional<ConstView<float>> window, AxisRange rows, PoolAccess pool);
void reconstruct_nd_widened(HalfPatches patches, MutView<float> out, const FoldGeometry& geometry,
                            std::optional<ConstView<float>> window, AxisRange rows, float fill, PoolAccess pool);

// The same on the process-wide pool.
inline void fold_nd_widened(HalfPatches patches, MutView<float> out, const FoldGeometry& geometry,
                            std::optional<ConstView<float>> window, AxisRange rows) {
  fold_nd_widened(patches, out, geometry, window, rows, process_pool());
}
inline void reconstruct_nd_widened(HalfPatches patches, MutView<float> out, const FoldGeometry& geometry,
                                   std::optional<ConstView<float>> window, AxisRange rows, float fill) {
  reconstruct_nd_widened(patches, out, geometry, window, rows, fill, process_pool());
}

// The same on the process-wide pool.
template <class Element>
void fold_nd(ConstView<Element> patches, MutView<Element> out, const FoldGeometry& geometry,
             std::optional<ConstView<Element>> window, AxisRange rows) {
  fold_nd<Element>(patches, out, geometry, window, rows, process_pool());
}
template <class Element>
void fold_nd_onto(ConstView<Element> patches, MutView<Element> out, const FoldGeometry& geometry,
                  std::optional<ConstView<Element>> window, AxisRange rows, const OutStrides& strides) {
  fold_nd_onto<Element>(patches, out, geometry, window, rows, strides, process_pool());
}
template <class Element>
void reconstruct_nd(ConstView<Element> patches, MutView<Element> out, const FoldGeometry& geometry,
                    std::optional<ConstView<Element>> window, AxisRange rows, Element fill) {
  reconstruct_nd<Element>(patches, out, geometry, window, rows, fill, process_pool());
}

extern template void fold_nd<float>(ConstView<float>, MutView<float>, const FoldGeometry&,
                                    std::optional<ConstView<float>>, AxisRange, PoolAccess);
extern template void fold_nd<double>(ConstView<double>, MutView<double>, const FoldGeometry&,
                                     std::optional<ConstView<double>>, AxisRange, PoolAccess);
extern template void fold_nd_onto<float>(ConstView<float>, MutView<float>, const FoldGeometry&,
                                         std::optional<ConstView<float>>, AxisRange, const OutStrides&, PoolAccess);
extern template void fold_nd_onto<double>(ConstView<double>, MutView<double>, const FoldGeometry&,
                                          std::optional<ConstView<double>>, AxisRange, const OutStrides&, PoolAccess);
extern template void reconstruct_nd<float>(ConstView<float>, MutView<float>, const FoldGeometry&,
                                           std::optional<ConstView<float>>, AxisRange, float, PoolAccess);
extern template void reconstruct_nd<double>(ConstView<double>, MutView<double>, const FoldGeometry&,
                                            std::optional<ConstView<double>>, AxisRange, double, PoolAccess);

}  // namespace quilt::kernel
