#include "kernel/weights/covering_classes.hpp"

#include <algorithm>
#include <limits>

#include "kernel/support/gather.hpp"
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
    const CoveringOffsets found =
        range.empty() ? CoveringOffsets{0, 0} : CoveringOffsets{x - range.hi * stride, range.hi - range.lo + 1};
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
  coordinates_ = end - begin;
  stride_ = stride;
  // On [unclipped_begin, unclipped_end) neither bound of the covering range is clipped (x ≥ patch,
  // x < positions·stride): the first offset is x mod stride and the count x / stride −
  // (x − patch) / stride, so the class repeats with the stride. Its first period is looked up and
  // kept; the rest is the repeating middle, not stored. Only the borders, under a patch and a
  // stride long, take covering_range's divisions. A long signal is almost all middle.
  const u64 unclipped_begin = std::max(begin, axis.patch);
  const u64 unclipped_end = positions <= end / stride ? std::max(positions * stride, unclipped_begin) : end;
  // The middle starts a period in, so the class a stride back is always a kept one; with less
  // than a period unclipped there is no middle.
  const bool has_middle = unclipped_begin < unclipped_end && unclipped_end - unclipped_begin > stride;
  repeating_ = has_middle ? IndexRange{unclipped_begin + stride - begin, unclipped_end - begin}
                          : IndexRange{coordinates_, coordinates_};
  border_classes_.reserve(coordinates_ - repeating_.size());
  for (u64 x = begin; x < begin + repeating_.first; ++x) border_classes_.push_back(class_of_coordinate(x));
  for (u64 x = begin + repeating_.stop; x < end; ++x) border_classes_.push_back(class_of_coordinate(x));
  QUILT_DEBUG_CHECK(
      [&] {
        for (u64 x = begin; x < end; ++x) {
          const CoveringRange exact = covering_range(x, axis.patch, stride, positions);
          const CoveringOffsets& offsets = offsets_[class_of(x - begin)];
          const bool same = exact.empty()
                                ? offsets.first == 0 && offsets.count == 0
                                : offsets.first == x - exact.hi * stride && offsets.count == exact.hi - exact.lo + 1;
          if (!same) return false;
        }
        return true;
      }(),
      "every coordinate's class holds its covering offsets");
}

}  // namespace quilt::kernel
