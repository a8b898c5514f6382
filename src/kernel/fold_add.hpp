// The compute core: overlap-add of equally sized patches onto a multi-channel image.
//
// Buffers (dense, row-major): patches [l][c][ph][pw], out [c][h][w], window [ph][pw]. Patch p
// sits at grid position (p / grid_w, p % grid_w), its top-left element at image row
// (p / grid_w)·sh, column (p % grid_w)·sw, where
//   grid_h = (h − ph) / sh + 1 and grid_w = (w − pw) / sw + 1   (unsigned 64-bit, wrapping).
// Every output element becomes the sum, from +0.0 in decreasing patch number, of the patch
// elements that land on it, each times the matching window element when there is a window. One
// rounding per product and per sum: the result is bit-identical for every thread count.
#pragma once

#include <optional>

#include "kernel/views.hpp"
#include "platform/function_ref.hpp"
#include "platform/pool.hpp"

namespace quilt::kernel {

// The pool a call runs on; the process-wide one unless a test supplies its own.
using PoolAccess = platform::FunctionRef<platform::ThreadPool&()>;

// Checks sh, sw and w (in that order: "attempt to divide by zero" for a zero stride, "chunk_size
// must not be zero" for a zero width), derives the grid, and computes every row of `out` on the
// pool. Returns when every row is written; otherwise ends with an internal failure: the first
// failing row's, when rows fail (the rows before it are complete).
// `l` is not read: the patches view's length is what bounds every read.
template <class Element>
void fold_add(ConstView<Element> patches, MutView<Element> out, u64 l, u64 c, u64 ph, u64 pw, u64 h, u64 w, u64 sh,
              u64 sw, std::optional<ConstView<Element>> window);

template <class Element>
void fold_add(ConstView<Element> patches, MutView<Element> out, u64 l, u64 c, u64 ph, u64 pw, u64 h, u64 w, u64 sh,
              u64 sw, std::optional<ConstView<Element>> window, PoolAccess pool);

extern template void fold_add<float>(ConstView<float>, MutView<float>, u64, u64, u64, u64, u64, u64, u64, u64,
                                     std::optional<ConstView<float>>);
extern template void fold_add<double>(ConstView<double>, MutView<double>, u64, u64, u64, u64, u64, u64, u64, u64,
                                      std::optional<ConstView<double>>);
extern template void fold_add<float>(ConstView<float>, MutView<float>, u64, u64, u64, u64, u64, u64, u64, u64,
                                     std::optional<ConstView<float>>, PoolAccess);
extern template void fold_add<double>(ConstView<double>, MutView<double>, u64, u64, u64, u64, u64, u64, u64, u64,
                                      std::optional<ConstView<double>>, PoolAccess);

}  // namespace quilt::kernel
