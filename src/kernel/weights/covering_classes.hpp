// The per-axis structure of summed window weights.
//
// Along one axis, coordinate x is covered by the grid positions [lo, hi] (covering_range); the
// offsets into those patches, in decreasing grid position, are x − hi·s, x − hi·s + s, … Two
// coordinates with the same first offset and the same count receive the same window rows (or
// columns) in the same order, so the summed weights of a pixel depend only on the class of each
// of its coordinates: a table over the classes of every axis holds every distinct weight, and is
// as large as the number of classes, not the image.
#pragma once

#include <vector>

#include "kernel/support/geometry.hpp"
#include "platform/allocation.hpp"
#include "platform/debug_check.hpp"

namespace quilt::kernel {

// The patch offsets landing on a coordinate: first, first + stride, … (count of them), in
// decreasing grid position. A count of 0: no patch covers it.
struct CoveringOffsets {
  u64 first;
  u64 count;
};

// Indices [first, stop) of a range of coordinates.
struct IndexRange {
  u64 first;
  u64 stop;
  u64 size() const noexcept { return stop - first; }
};

class AxisClasses {
 public:
  // The classes of coordinates [begin, end) of `axis` (strides at least 1, a patch no larger
  // than the image) with `positions` grid positions.
  AxisClasses(const SpatialAxis& axis, u64 positions, u64 begin, u64 end);

  u64 class_count() const noexcept { return offsets_.size(); }
  u64 coordinates() const noexcept { return coordinates_; }
  const CoveringOffsets& offsets(u64 class_index) const noexcept { return offsets_[class_index]; }
  // The class of coordinate begin + index.
  u64 class_of(u64 index) const noexcept {
    QUILT_DEBUG_CHECK(index < coordinates_, "a class is asked for a coordinate of the range");
    if (index < repeating_.first) return border_classes_[index];
    if (index >= repeating_.stop) return border_classes_[index - repeating_.size()];
    return border_classes_[repeating_.first - stride_ + (index - repeating_.first) % stride_];
  }
  // Indices (from begin) where every coordinate has the class of the one a stride before it, the
  // whole middle of a long axis; empty when there is none. Its first index is at least a stride.
  IndexRange repeating() const noexcept { return repeating_; }

 private:
  // The classes outside repeating_: [0, repeating_.first), then [repeating_.stop, coordinates_).
  // The middle is not stored: a long signal's would be most of the table.
  std::vector<u64, platform::Allocator<u64>> border_classes_;
  std::vector<CoveringOffsets, platform::Allocator<CoveringOffsets>> offsets_;
  u64 coordinates_ = 0;
  u64 stride_ = 1;
  IndexRange repeating_{0, 0};
};

}  // namespace quilt::kernel
