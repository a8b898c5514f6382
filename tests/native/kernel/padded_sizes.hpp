// A geometry's axes padded in front to three, written out plainly for the kernel tests' references
// (independently of the kernels' own padding).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/support/geometry.hpp"

namespace quilt::testing_support {

// Along each axis: extent, patch, stride and grid positions; leading axes added with 1 for each.
struct PaddedSizes {
  std::uint64_t n[3], k[3], s[3], g[3];
};

inline PaddedSizes padded_sizes(const kernel::FoldGeometry& geometry) {
  PaddedSizes sizes{};
  const std::size_t missing = 3 - geometry.spatial_axes();
  for (std::size_t index = 0; index < 3; ++index) {
    const kernel::SpatialAxis axis = index < missing ? kernel::SpatialAxis{1, 1, 1} : geometry.axis(index - missing);
    sizes.n[index] = axis.extent;
    sizes.k[index] = axis.patch;
    sizes.s[index] = axis.stride;
    sizes.g[index] = (axis.extent - axis.patch) / axis.stride + 1;
  }
  return sizes;
}

}  // namespace quilt::testing_support
