// The spatial size arguments of the private entries (an image's extents, a patch's sizes, the
// strides: tuples of 1 to 3 ints, outermost axis first), and the geometry they make together.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "binding/pending_error.hpp"
#include "kernel/support/geometry.hpp"

namespace quilt::binding {

struct SpatialSizes {
  std::uint64_t values[kernel::FoldGeometry::max_spatial_axes] = {};
  std::size_t count = 0;
};

// A tuple (or subclass) of 1 to 3 items, each converted as extract_unsigned converts; a TypeError
// for anything else, a ValueError naming the parameter `name` for another number of items.
Result<SpatialSizes> extract_spatial_sizes(PyObject* object, std::string_view name);

// The geometry of `channels` channels on the axes of `image`, `patch` and `stride`, once they are
// known to agree: ValueError unless the three have the same number of axes.
Result<kernel::FoldGeometry> spatial_geometry(std::uint64_t channels, const SpatialSizes& image,
                                              const SpatialSizes& patch, const SpatialSizes& stride);

// ValueError unless every stride is at least 1 and every patch size is at least 1 and at most the
// image's extent: the geometries whose every patch lies inside the image.
Status check_patches_inside_image(const kernel::FoldGeometry& geometry);

// The product of the sizes times `factor`, or nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> checked_volume(const SpatialSizes& sizes, std::uint64_t factor);

}  // namespace quilt::binding
