// The fold of patches laid out as columns, [image][channel][ki][kj][patch]: the layout of torch's
// `unfold` output (N, C·kh·kw, L), which `col2im` (torch's `fold`) takes back, summed where it
// lies instead of being transposed into the patch-major layout first.
//
// Patch p = gi·grid_w + gj lies at row gi·stride_h − pad_h, column gj·stride_w − pad_w of the
// image; its value at offset (ki, kj) lands on the pixel it covers there, when that pixel lies
// inside the image (padding: the canvas is the image with pad_h rows and pad_w columns more on
// each side, of which only the image is kept). A band of output rows is zeroed, then the offsets
// (ki, kj) are visited in increasing order, each adding the runs of the grid rows it brings onto
// the band: a pixel meets the patch at (gi, gj) at offset (y − gi·stride_h, x − gj·stride_w), so
// growing offsets are decreasing patch numbers, and every pixel takes its terms in decreasing
// patch number from +0.0, as the fold and torch's col2im both sum them: the result is theirs bit
// for bit, for every thread count.
#pragma once

#include <optional>

#include "kernel/support/geometry.hpp"
#include "kernel/support/pool_access.hpp"
#include "kernel/support/views.hpp"

namespace quilt::kernel {

// `images` images of `channels` channels, each height × width, folded from patches of
// kernel_h × kernel_w at strides (stride_h, stride_w) on the image padded by (pad_h, pad_w) on
// each side.
struct ColumnsShape {
  u64 images;
  u64 channels;
  u64 height;
  u64 width;
  u64 kernel_h;
  u64 kernel_w;
  u64 stride_h;
  u64 stride_w;
  u64 pad_h;
  u64 pad_w;
};

// What a shape implies: the grid on the padded canvas and the elements of both views.
struct ColumnsCounts {
  u64 grid_h;
  u64 grid_w;
  u64 columns_length;  // images · channels · kernel_h · kernel_w · grid_h · grid_w
  u64 out_length;      // images · channels · height · width
};

// The counts of a shape that can be computed: every size at least 1 (padding 0 or more), the
// padded canvas at least a patch along each axis, and every count within 64 bits; otherwise
// nothing.
std::optional<ColumnsCounts> columns_counts(const ColumnsShape& shape) noexcept;

// Overwrites `out` [image][channel][row][column] with the fold of `columns`. A call whose shape
// columns_counts refuses, or whose views do not hold exactly its counts, is an internal failure
// raised before anything is written or the pool is asked for. Large calls run on the pool.
template <class Element>
void fold_columns(ConstView<Element> columns, MutView<Element> out, const ColumnsShape& shape, PoolAccess pool);

extern template void fold_columns<float>(ConstView<float>, MutView<float>, const ColumnsShape&, PoolAccess);
extern template void fold_columns<double>(ConstView<double>, MutView<double>, const ColumnsShape&, PoolAccess);

}  // namespace quilt::kernel
