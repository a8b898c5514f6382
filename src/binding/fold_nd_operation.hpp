// The typed operations of the private entries _fold and _reconstruct: their arguments, already
// native values, checked and handed to the compute core with the interpreter lock released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "binding/pending_error.hpp"

namespace quilt::binding {

using u64 = std::uint64_t;

// The sizes of 1 to 3 spatial axes, outermost first.
struct AxisSizes {
  u64 values[3];
  std::size_t count;
};

// One call of either entry.
struct FoldNdCall {
  u64 patches_ptr;
  u64 out_ptr;
  u64 l;
  u64 c;
  AxisSizes image;
  AxisSizes patch;
  AxisSizes stride;
  std::optional<u64> window_ptr;  // absent or 0: no window
  std::string_view dtype;
  std::optional<u64> rows_first;  // both present or both absent: the whole first axis
  std::optional<u64> rows_stop;
};

// Checks, in this order, each a ValueError returned before any of the caller's memory is touched:
// image, patch and stride of equal lengths; every stride and patch size at least 1 and every patch
// no larger than the image; rows inside the first axis; the patches, output, window and grid sizes
// for 64-bit overflow; l equal to the grid's size; `dtype` ("f32" or "f64"; fold_nd and
// reconstruct_nd also take "f16" and "bf16": patches of 16-bit binary16 or bfloat16 elements,
// widened exactly and summed in single precision into a float32 output, the window float32).
// Then computes the fold (with `fill`, the reconstruction). Called with the interpreter lock held; returns with it
// held, also when an internal failure unwinds through it.
//
// The caller guarantees what cannot be checked here: buffers of those sizes at those addresses,
// aligned to the element size, the output overlapping neither input, and nothing else writing
// the inputs or touching the output until the call returns.
Status fold_nd(const FoldNdCall& call);
// The same checks, then rows = (first, stop) of the fold added onto the output (every element
// holding its sum's earlier terms), laid out with `out_strides` (elements from one channel to the
// next, then along each spatial axis but the last): a ValueError also for strides of another
// count, strides under which two elements would share a place, or an output past 2^64 elements.
Status fold_nd_onto(const FoldNdCall& call, const AxisSizes& out_strides);
Status reconstruct_nd(const FoldNdCall& call, double fill);

}  // namespace quilt::binding
