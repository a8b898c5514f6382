// Unfold: every patch of an image copied out, the mirror of the fold.
//
// The image [c][n1]..[nn] and the patches [l][c][p1]..[pn] (l the grid's positions, in C order,
// last axis fastest) are dense; elements are copied as bytes, whatever their type, so the result
// is the image's own bits. The work is cut into runs of consecutive patches, each written in
// order: every patch is c·p1·..·p(n−1) contiguous runs of the image's last axis.
// An output larger than the last-level cache, cut into runs of whole 16-byte blocks at least a
// cache line long, is written with non-temporal stores when several threads share the work.
#pragma once

#include <cstddef>
#include <optional>

#include "kernel/support/geometry.hpp"
#include "kernel/support/pool_access.hpp"
#include "kernel/support/views.hpp"

namespace quilt::kernel {

// Where an output smaller than the last-level cache goes: kept in the caches (the default), or,
// where several threads share the work, streamed past them as a larger one is: for a caller that
// writes far more such outputs before it reads any of them back.
enum class UnfoldStores { by_size, streamed };

// The sizes of an unfold's views, in bytes but for the grid: the patch count l, one channel of
// the image (n1·..·nn elements), the image (c channels), one patch (c·p1·..·pn elements) and all
// l patches.
struct UnfoldLengths {
  u64 grid;
  u64 channel_bytes;
  u64 image_bytes;
  u64 patch_bytes;
  u64 patches_bytes;
};

// The lengths of unfolding `geometry` for elements of `element_bytes` bytes, or nothing when an
// element has no byte, a stride or patch is 0, a patch lies past the image or a length does not
// fit in 64 bits: what the kernel compares its views with.
std::optional<UnfoldLengths> unfold_lengths(const FoldGeometry& geometry, u64 element_bytes) noexcept;

// Where the patches go: patches [0, split) one after another in `head`, [split, l) in `tail`, two
// runs that need not be neighbours in memory (a ring of patches that wraps inside the call).
struct UnfoldRuns {
  MutView<std::byte> head;
  MutView<std::byte> tail;
  u64 split;
};

// Copies every patch of `image` into `patches`, views of bytes, for elements of `element_bytes`
// bytes (at least 1). Requires every stride to be at least 1, every patch to be at least 1 and
// inside the image, `image` to hold exactly c·n1·..·nn elements, `split` to be at most the grid's
// patch count l, and head and tail to hold exactly split and l − split patches of c·p1·..·pn
// elements; anything else is an internal failure before the pool is asked for or anything is
// written. Large calls run on the pool.
void unfold(ConstView<std::byte> image, const UnfoldRuns& patches, const FoldGeometry& geometry, u64 element_bytes,
            PoolAccess pool, UnfoldStores stores = UnfoldStores::by_size);

// The same into one run: `patches` holds all l patches.
void unfold(ConstView<std::byte> image, MutView<std::byte> patches, const FoldGeometry& geometry, u64 element_bytes,
            PoolAccess pool, UnfoldStores stores = UnfoldStores::by_size);

}  // namespace quilt::kernel
