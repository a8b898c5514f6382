// A geometry's spatial axes seen as exactly three, for kernels written once for 1 to 3 axes.
//
// A geometry of fewer axes gets leading axes of extent, patch and stride 1: each has one grid
// position and one patch offset, so neither the patch numbers (C order over the grid, last axis
// fastest) nor any element's index in the image, the patches or the window changes.
#pragma once

#include <cstddef>

#include "kernel/support/geometry.hpp"

namespace quilt::kernel {

struct ThreeAxes {
  SpatialAxis axes[3];
  u64 positions[3];  // grid positions along each axis
};

// Whether every patch of `geometry` lies inside its image: on every axis a stride of at least 1 and
// a patch of at least 1 and at most the extent. Such a grid has at least one position per axis, and
// its last patch ends inside the image.
inline bool patches_inside_image(const FoldGeometry& geometry) noexcept {
  if (geometry.spatial_axes() < 1 || geometry.spatial_axes() > FoldGeometry::max_spatial_axes) return false;
  for (std::size_t index = 0; index < geometry.spatial_axes(); ++index) {
    const SpatialAxis& axis = geometry.axis(index);
    if (axis.stride == 0 || axis.patch == 0 || axis.patch > axis.extent) return false;
  }
  return true;
}

// The axes of a geometry whose patches lie inside its image, padded in front to three.
inline ThreeAxes three_axes(const FoldGeometry& geometry) noexcept {
  ThreeAxes padded{};
  const std::size_t missing = 3 - geometry.spatial_axes();
  for (std::size_t index = 0; index < 3; ++index) {
    padded.axes[index] = index < missing ? SpatialAxis{1, 1, 1} : geometry.axis(index - missing);
    padded.positions[index] = grid_positions(padded.axes[index]);
  }
  return padded;
}

}  // namespace quilt::kernel
