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

#include "kernel/geometry.hpp"
#include "platform/allocation.hpp"

namespace quilt::kernel {

// The patch offsets landing on a coordinate: first, first + stride, … (count of them), in
// decreasing grid position. A count of 0: no patch covers it.
struct CoveringOffsets {
  u64 first;
  u64 count;
};

class AxisClasses {
 public:
  // The classes of coordinates [begin, end) of `axis` (strides at least 1, a patch no larger
  // than the image) with `positions` grid positions.
  AxisClasses(const SpatialAxis& axis, u64 positions, u64 begin, u64 end);

  u64 class_count() const noexcept { return offsets_.size(); }
  u64 coordinates() const noexcept { return class_of_.size(); }
  const CoveringOffsets& offsets(u64 class_index) const noexcept { return offsets_[class_index]; }
  // The class of coordinate begin + index.
  u64 class_of(u64 index) const noexcept { return class_of_[index]; }
  const u64* classes() const noexcept { return class_of_.data(); }

 private:
  std::vector<u64, platform::Allocator<u64>> class_of_;
  std::vector<CoveringOffsets, platform::Allocator<CoveringOffsets>> offsets_;
};

}  // namespace quilt::kernel
