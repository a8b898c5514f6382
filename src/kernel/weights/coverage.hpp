// The coverage map: the summed window weights on every pixel of an image (patch counts without a
// window), in exactly the fold's summation order.
//
// Pixel x gets, from +0.0 and in decreasing patch number, the window value that each patch
// covering it lays there: the fold of grid-many copies of the window onto one channel, bit for
// bit, so that a reconstruction divides by exactly the weights its sum carries. Without a window
// every term is 1, and a sum of n ones from +0.0 is n up to the element type's last exact integer
// (2^24 for float, 2^53 for double) and stays there beyond it.
//
// It is computed in time proportional to the image rather than to the window's size times the
// image. Along each axis the window offsets that cover a coordinate are an arithmetic run
// (first, first + stride, ...) that, inside the image, depends only on the coordinate modulo the
// stride, and near the borders is a part of such a run; so the pixels fall into few classes
// (one per combination of per-axis runs), each class's sum is computed once, and the map is
// filled from those sums, line by line.
#pragma once

#include <optional>

#include "kernel/support/geometry.hpp"
#include "kernel/support/pool_access.hpp"
#include "kernel/support/views.hpp"

namespace quilt::kernel {

// The elements of a coverage map's views, each the product of its sizes taken outermost axis
// first, or nothing when that does not fit in 64 bits: the output, the image's n1·..·nn, and a
// window, the patch's p1·..·pn (worked out with or without a window: the sizes of a call are
// valid or not whatever it passes).
struct CoverageLengths {
  std::optional<u64> out;
  std::optional<u64> window;
};
CoverageLengths coverage_lengths(const FoldGeometry& geometry) noexcept;

// Overwrites `out`, the map [n1]..[nn] of `geometry`'s spatial axes (1 to 3; its channel count
// must be 1), with the summed weights of `window` [p1]..[pn], or the patch counts without one.
// Requires every stride to be at least 1, every patch to be at least 1 and inside the image, `out`
// to hold exactly the image's elements and the window at least the patch's (coverage_lengths); anything else is an
// internal failure before the pool is asked for or anything is written. Large maps are computed on
// the pool; the result is the same for every thread count.
template <class Element>
void coverage(MutView<Element> out, const FoldGeometry& geometry, std::optional<ConstView<Element>> window,
              PoolAccess pool);

extern template void coverage<float>(MutView<float>, const FoldGeometry&, std::optional<ConstView<float>>, PoolAccess);
extern template void coverage<double>(MutView<double>, const FoldGeometry&, std::optional<ConstView<double>>,
                                      PoolAccess);

}  // namespace quilt::kernel
