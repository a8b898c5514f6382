// The compute core: overlap-add of equally sized patches onto a multi-channel image.
//
// Buffers (dense, row-major): patches [l][c][ph][pw], out [c][h][w], window [ph][pw], in the
// terms of the planar geometry (geometry.hpp). Patch p sits at grid position (p / grid_w,
// p % grid_w), its top-left element at image row (p / grid_w)·sh, column (p % grid_w)·sw, where
// grid_h and grid_w are the geometry's grid positions (unsigned 64-bit, wrapping).
// Every output element becomes the sum, from +0.0 in decreasing patch number, of the patch
// elements that land on it, each times the matching window element when there is a window. One
// rounding per product and per sum: the result is bit-identical for every thread count.
#pragma once

#include <optional>

#include "kernel/support/geometry.hpp"
#include "kernel/support/pool_access.hpp"
#include "kernel/support/views.hpp"

namespace quilt::kernel {

// Checks the planar geometry's strides and width (in that order: "attempt to divide by zero" for
// a zero vertical, then a zero horizontal stride, "chunk_size must not be zero" for a zero width),
// derives the grid, and computes every row of `out` on the pool. Returns when every row is
// written; otherwise ends with an internal failure: the first failing row's, when rows fail (the
// rows before it are complete). The patches view's length, not a patch count, bounds every read.
template <class Element>
void fold_add(ConstView<Element> patches, MutView<Element> out, const FoldGeometry& geometry,
              std::optional<ConstView<Element>> window, PoolAccess pool);

// The same on the process-wide pool.
template <class Element>
void fold_add(ConstView<Element> patches, MutView<Element> out, const FoldGeometry& geometry,
              std::optional<ConstView<Element>> window) {
  fold_add<Element>(patches, out, geometry, window, process_pool());
}

extern template void fold_add<float>(ConstView<float>, MutView<float>, const FoldGeometry&,
                                     std::optional<ConstView<float>>, PoolAccess);
extern template void fold_add<double>(ConstView<double>, MutView<double>, const FoldGeometry&,
                                      std::optional<ConstView<double>>, PoolAccess);

}  // namespace quilt::kernel
