// The geometry the spatial size arguments of an entry (an image's extents, a patch's sizes, the
// strides) make together, and the checks it must pass before the compute core sees it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "binding/arguments.hpp"
#include "binding/pending_error.hpp"
#include "kernel/support/geometry.hpp"

namespace quilt::binding {

// The geometry of `channels` channels on the axes of `image`, `patch` and `stride`, which the
// caller has found to have the same number of axes, 1 to 3.
kernel::FoldGeometry geometry_of_axes(std::uint64_t channels, const SpatialSizes& image, const SpatialSizes& patch,
                                      const SpatialSizes& stride);

// The same, once they are known to agree: ValueError unless the three have the same number of axes.
Result<kernel::FoldGeometry> spatial_geometry(std::uint64_t channels, const SpatialSizes& image,
                                              const SpatialSizes& patch, const SpatialSizes& stride);

// ValueError unless every stride is at least 1 and every patch size is at least 1 and at most the
// image's extent: the geometries whose every patch lies inside the image.
Status check_patches_inside_image(const kernel::FoldGeometry& geometry);

}  // namespace quilt::binding
