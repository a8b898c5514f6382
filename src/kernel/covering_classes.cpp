#include "kernel/covering_classes.hpp"

#include <limits>

#include "kernel/gather.hpp"
#include "platform/debug_check.hpp"

namespace quilt::kernel {

AxisClasses::AxisClasses(const SpatialAxis& axis, u64 positions, u64 begin, u64 end) {
  QUILT_DEBUG_CHECK(axis.stride >= 1 && begin <= end && end <= axis.extent,
                    "classes are asked for coordinates inside the axis, with a non-zero stride");
  constexpr u64 none = std::numeric_limits<u64>::max();
  // A first offset is at most the coordinate itself, so offsets below `end` index the chains: for
  // each first offset the classes having it, linked, newest first. A first offset has only a few
  // counts (they differ only near the borders), so the chains stay short.
  std::vector<u64, platform::Allocator<u64>> chain_head(end, none);
  std::vector<u64, platform::Allocator<u64>> chain_next;
  class_of_.reserve(end - begin);
  for (u64 x = begin; x < end; ++x) {
    const CoveringRange range = covering_range(x, axis.patch, axis.stride, positions);
    const CoveringOffsets found = range.empty() ? CoveringOffsets{0, 0}
                                                : CoveringOffsets{x - range.hi * axis.stride, range.hi - range.lo + 1};
    u64 index = chain_head[found.first];
    while (index != none && offsets_[index].count != found.count) index = chain_next[index];
    if (index == none) {
      index = offsets_.size();
      offsets_.push_back(found);
      chain_next.push_back(chain_head[found.first]);
      chain_head[found.first] = index;
    }
    class_of_.push_back(index);
  }
}

}  // namespace quilt::kernel
