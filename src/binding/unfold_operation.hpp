// The typed _unfold operation: the arguments of a call, already native values, checked and handed
// to the compute core with the interpreter lock released.
#pragma once

#include <cstdint>
#include <optional>

#include "binding/pending_error.hpp"
#include "binding/spatial_sizes.hpp"

namespace quilt::binding {

// Where the patches go: all of them at `head_ptr`, or, with a `split`, patches [0, split) at
// head_ptr and [split, l) at tail_ptr.
struct PatchAddresses {
  std::uint64_t head_ptr = 0;
  std::uint64_t tail_ptr = 0;
  std::optional<std::uint64_t> split;
};

// Checks, in this order: that image, patch and stride have the same number of axes; `itemsize`
// (1, 2, 4, 8 or 16 bytes); the image's bytes c·n1·..·nn·itemsize and the patches'
// l·c·p1·..·pn·itemsize for 64-bit overflow; strides of at least 1 and patches of at least 1
// inside the image; `l` equal to the grid's patch count; a split of at most l. An error is a
// ValueError, returned before any of the caller's memory is touched. Then copies every patch of
// the image at `image_ptr` ([c][n1]..[nn]) to `patches` ([l][c][p1]..[pn], in one run or two),
// in the grid's C order. Called
// with the interpreter lock held; returns with it held, also when an internal failure of the
// compute core unwinds through it.
//
// `streamed`: the patches are written past the caches even when they would fit (see
// kernel::UnfoldStores), for a caller that reads them back only after writing many more.
//
// The caller guarantees each buffer has its length in bytes, the two not overlapping, and nothing
// else writing the image or touching the patches until the call returns.
Status unfold(std::uint64_t image_ptr, const PatchAddresses& patches, std::uint64_t l, std::uint64_t c,
              const SpatialSizes& image, const SpatialSizes& patch, const SpatialSizes& stride,
              std::uint64_t itemsize, bool streamed = false);

}  // namespace quilt::binding
