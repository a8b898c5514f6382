#include "kernel/covering_classes.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "kernel/gather.hpp"
#include "platform/debug_check.hpp"

namespace quilt::kernel {

AxisClasses::AxisClasses(const SpatialAxis& axis, u64 positions, u64 begin, u64 end) {
  QUILT_DEBUG_CHECK(axis.stride >= 1 && begin <= end && end <= axis.extent,
                    "classes are asked for coordinates inside the axis, with a non-zero stride");
  constexpr u64 none = std::numeric_limits<u64>::max();
  const u64 stride = axis.stride;
  // A covered coordinate's first offset x − hi·stride is below the patch (lo ≤ hi means
  // hi·stride > x − patch), an uncovered one's is 0, so offsets up to the patch index the chains:
  // for each first offset the classes having it, linked, newest first. A first offset has only a
  // few counts (they differ only near the borders), so the chains stay short.
  std::vector<u64, platform::Allocator<u64>> chain_head(std::min(end, axis.patch) + 1, none);
  std::vector<u64, platform::Allocator<u64>> chain_next;
  auto class_of_coordinate = [&](u64 x) {
    const CoveringRange range = covering_range(x, axis.patch, stride, positions);
    const CoveringOffsets found = range.empty() ? CoveringOffsets{0, 0}
                                                : CoveringOffsets{x - range.hi * stride, range.hi - range.lo + 1};
    QUILT_DEBUG_CHECK(found.first < chain_head.size(), "a first offset lies below the patch");
    u64 index = chain_head[found.first];
    while (index != none && offsets_[index].count != found.count) index = chain_next[index];
    if (index == none) {
      index = offsets_.size();
      offsets_.push_back(found);
      chain_next.push_back(chain_head[found.first]);
      chain_head[found.first] = index;
    }
    return index;
  };
  class_of_.resize(end - begin);
  u64* const classes = class_of_.data();
  // On [unclipped_begin, unclipped_end) neither bound of the covering range is clipped (x ≥ patch,
  // x < positions·stride): the first offset is x mod stride and the count x / stride −
  // (x − patch) / stride, so the class repeats with the stride. Its first period is looked up,
  // the rest copied from a whole number of periods before, twice as many each time; only the
  // borders, under a patch and a stride long, take covering_range's divisions. A long signal is
  // almost all such coordinates.
  const u64 unclipped_begin = std::max(begin, axis.patch);
  const u64 unclipped_end = positions <= end / stride ? std::max(positions * stride, unclipped_begin) : end;
  const u64 first_period_end =
      unclipped_begin < unclipped_end ? unclipped_begin + std::min(stride, unclipped_end - unclipped_begin) : end;
  for (u64 x = begin; x < first_period_end; ++x) classes[x - begin] = class_of_coordinate(x);
  if (first_period_end < end) {
    u64 copied = stride;
    for (u64 x = first_period_end; x < unclipped_end;) {
      const u64 count = std::min(copied, unclipped_end - x);
      std::memcpy(classes + (x - begin), classes + (x - begin - copied), count * sizeof(u64));
      x += count;
      copied += count;
    }
    for (u64 x = std::max(unclipped_end, first_period_end); x < end; ++x) classes[x - begin] = class_of_coordinate(x);
  }
  QUILT_DEBUG_CHECK(
      [&] {
        for (u64 x = begin; x < end; ++x) {
          const CoveringRange exact = covering_range(x, axis.patch, stride, positions);
          const CoveringOffsets& offsets = offsets_[classes[x - begin]];
          const bool same = exact.empty() ? offsets.first == 0 && offsets.count == 0
                                          : offsets.first == x - exact.hi * stride &&
                                                offsets.count == exact.hi - exact.lo + 1;
          if (!same) return false;
        }
        return true;
      }(),
      "every coordinate's class holds its covering offsets");
}

}  // namespace quilt::kernel
