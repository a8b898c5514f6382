/*
 * Turns the integers of one call into a geometry, byte counts and finally views over the caller's
 * memory, then hands these to the compute core. Each stage relies on the ones before it: the grid
 * is built only once the patches are known to fit, and the head's size is multiplied unchecked
 * only once the split is bounded. Addresses become pointers after the last check, so an early
 * return leaves the buffers untouched.
 */
#include "binding/unfold_operation.hpp"

#include <cstddef>
#include <utility>

#include "binding/native_call.hpp"
#include "kernel/support/geometry.hpp"
#include "kernel/support/views.hpp"
#include "kernel/unfold/unfold.hpp"
#include "platform/allocation.hpp"

namespace quilt::binding {

Status unfold(u64 image_ptr, const PatchAddresses& patches, u64 l, u64 c, const SpatialSizes& image, const SpatialSizes& patch,
              const SpatialSizes& stride, u64 itemsize, bool streamed) {
  Result<kernel::FoldGeometry> geometry = spatial_geometry(c, image, patch, stride);
  if (!geometry.ok()) return std::move(geometry.error());
  if (itemsize != 1 && itemsize != 2 && itemsize != 4 && itemsize != 8 && itemsize != 16) {
    Text message("itemsize must be 1, 2, 4, 8 or 16, got ");
    platform::append_decimal(message, itemsize);
    return PendingError::with_owned_text(ErrorType::value_error, std::move(message));
  }
  const auto channel_bytes = checked_volume(image, itemsize);
  const auto image_bytes = channel_bytes ? checked_product(*channel_bytes, c) : std::nullopt;
  if (!image_bytes) return size_overflow("image size overflow");
  const auto patch_bytes = checked_volume(patch, itemsize);
  // An empty patch_bytes makes this empty too, so passing the next check also makes the later
  // dereference of patch_bytes valid.
  const auto patches_bytes = patch_bytes ? checked_product(*patch_bytes, c, l) : std::nullopt;
  if (!patches_bytes) return size_overflow("patches size overflow");
  if (Status inside = check_patches_inside_image(geometry.value()); !inside.ok()) return inside;

  // Inside the image, the grid has at most as many positions as the image has pixels: no overflow.
  const kernel::FoldGrid grid(geometry.value());
  // A 5×5 image with 3×3 patches at stride 2 has 2 positions per axis, so l must be 4.
  u64 patch_count = 1;
  for (std::size_t index = 0; index < grid.spatial_axes(); ++index) patch_count *= grid.positions(index);
  if (l != patch_count) {
    Text message("l must be the grid's patch count ");
    platform::append_decimal(message, patch_count);
    message += ", got ";
    platform::append_decimal(message, l);
    return PendingError::with_owned_text(ErrorType::value_error, std::move(message));
  }
  // Without a split the head run takes all l patches and the tail run gets zero bytes.
  const u64 split = patches.split.value_or(l);
  if (split > l) {
    Text message("split must be at most l (");
    platform::append_decimal(message, l);
    message += "), got ";
    platform::append_decimal(message, split);
    return PendingError::with_owned_text(ErrorType::value_error, std::move(message));
  }

  // split ≤ l: the head's bytes are at most all the patches' bytes.
  const u64 head_bytes = split * c * *patch_bytes;
  const kernel::ConstView<std::byte> image_view(element_pointer<const std::byte>(image_ptr), *image_bytes);
  // With l = 4, c = 3, 2×2 patches and itemsize 4, a patch takes 16 bytes per channel and all
  // patches 192; split = 1 gives 48 bytes to the head and 144 to the tail.
  const kernel::UnfoldRuns runs{
      kernel::MutView<std::byte>(element_pointer<std::byte>(patches.head_ptr), head_bytes),
      kernel::MutView<std::byte>(element_pointer<std::byte>(patches.tail_ptr), *patches_bytes - head_bytes), split};
  call_without_lock([&] {
    kernel::unfold(image_view, runs, geometry.value(), itemsize, kernel::process_pool(),
                   streamed ? kernel::UnfoldStores::streamed : kernel::UnfoldStores::by_size);
  });
  return Success{};
}

}  // namespace quilt::binding
