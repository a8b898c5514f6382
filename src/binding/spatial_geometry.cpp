/*
 * Pairs the image, patch and stride sizes axis by axis into one kernel::FoldGeometry and turns
 * unsuitable sizes into ValueErrors, returned as values. spatial_geometry compares only the axis
 * counts before geometry_of_axes reads the three arrays by a shared index. The sizes themselves
 * are judged separately, by running check_patches_inside_image on the finished geometry.
 */
#include "binding/spatial_geometry.hpp"

#include "kernel/support/three_axes.hpp"
#include "platform/debug_check.hpp"

namespace quilt::binding {

kernel::FoldGeometry geometry_of_axes(std::uint64_t channels, const SpatialSizes& image, const SpatialSizes& patch,
                                      const SpatialSizes& stride) {
  const auto axis = [&](std::size_t index) {
    return kernel::SpatialAxis{image.values[index], patch.values[index], stride.values[index]};
  };
  // Only image.count selects the case, and every count but 1 and 2 lands in the three-axis one, so
  // the caller must have ruled out 0.
  switch (image.count) {
    case 1:
      return kernel::FoldGeometry(channels, {axis(0)});
    case 2:
      return kernel::FoldGeometry(channels, {axis(0), axis(1)});
    default:
      return kernel::FoldGeometry(channels, {axis(0), axis(1), axis(2)});
  }
}

Result<kernel::FoldGeometry> spatial_geometry(std::uint64_t channels, const SpatialSizes& image,
                                              const SpatialSizes& patch, const SpatialSizes& stride) {
  // Counts of 2, 2 and 1 end the message with "got 2, 2 and 1".
  if (image.count != patch.count || image.count != stride.count) {
    Text message("image, patch and stride must have the same number of axes, got ");
    platform::append_decimal(message, image.count);
    message += ", ";
    platform::append_decimal(message, patch.count);
    message += " and ";
    platform::append_decimal(message, stride.count);
    return PendingError::with_owned_text(ErrorType::value_error, std::move(message));
  }
  return geometry_of_axes(channels, image, patch, stride);
}

Status check_patches_inside_image(const kernel::FoldGeometry& geometry) {
  for (std::size_t index = 0; index < geometry.spatial_axes(); ++index) {
    const kernel::SpatialAxis& axis = geometry.axis(index);
    if (axis.stride == 0) {
      return PendingError::with_fixed_text(ErrorType::value_error, "stride must be at least 1 on every axis");
    }
    // A patch equal to the extent passes: with extent 8, patch 8 is accepted, 0 and 9 are refused.
    if (axis.patch == 0 || axis.patch > axis.extent) {
      return PendingError::with_fixed_text(ErrorType::value_error,
                                           "patch must be at least 1 and at most the image on every axis");
    }
  }
  QUILT_DEBUG_CHECK(kernel::patches_inside_image(geometry), "a checked geometry's patches lie inside its image");
  return Success{};
}

}  // namespace quilt::binding
