// _unfold and _unfold_streamed: every patch of an image copied out in grid order, to one run or
// two.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/entries/entries.hpp"
#include "binding/native_call.hpp"
#include "binding/spatial_geometry.hpp"
#include "kernel/support/checked_math.hpp"
#include "kernel/support/geometry.hpp"
#include "kernel/support/pool_access.hpp"
#include "kernel/unfold/unfold.hpp"
#include "kernel/support/views.hpp"
#include "platform/allocation.hpp"

namespace quilt::binding::entries {
namespace {

constexpr std::array<std::string_view, 8> unfold_parameter_names = {"image_ptr", "patches_ptr", "l",      "c",
                                                                    "image",     "patch",       "stride", "itemsize"};
constexpr ParameterList unfold_parameters = {"_unfold", unfold_parameter_names};
constexpr ParameterList streamed_parameters = {"_unfold_streamed", unfold_parameter_names};

// Where the patches go: all of them at `head_ptr`, or, with a `split`, patches [0, split) at
// head_ptr and [split, l) at tail_ptr.
struct PatchAddresses {
  u64 head_ptr = 0;
  u64 tail_ptr = 0;
  std::optional<u64> split;
};

// patches_ptr: an address, or (head_ptr, tail_ptr, split) for patches in two runs.
Result<PatchAddresses> patch_addresses(const BoundArguments& arguments, std::size_t slot) {
  if (!PyTuple_Check(arguments.object(slot))) {
    Result<u64> address = arguments.unsigned_integer(slot);
    if (!address.ok()) return std::move(address.error());
    return PatchAddresses{address.value(), 0, std::nullopt};
  }
  Result<SpatialSizes> parts =
      arguments.sizes_tuple(slot, 3, "patches_ptr: expected an address or (head_ptr, tail_ptr, split)");
  if (!parts.ok()) return std::move(parts.error());
  return PatchAddresses{parts.value().values[0], parts.value().values[1], parts.value().values[2]};
}

Status copy_patches(u64 image_ptr, const PatchAddresses& patches, u64 l, u64 c, const SpatialSizes& image,
                    const SpatialSizes& patch, const SpatialSizes& stride, u64 itemsize, bool streamed) {
  Result<kernel::FoldGeometry> geometry = spatial_geometry(c, image, patch, stride);
  if (!geometry.ok()) return std::move(geometry.error());
  if (itemsize != 1 && itemsize != 2 && itemsize != 4 && itemsize != 8 && itemsize != 16) {
    Text message("itemsize must be 1, 2, 4, 8 or 16, got ");
    platform::append_decimal(message, itemsize);
    return PendingError::with_owned_text(ErrorType::value_error, std::move(message));
  }
  // Checked here, in the order callers have always seen the refusals, before l is compared with
  // the grid: a size past 64 bits is refused whatever l is.
  const auto channel_bytes = kernel::checked_volume(image.axes(), itemsize);
  const auto image_bytes = channel_bytes ? kernel::checked_product(*channel_bytes, c) : std::nullopt;
  if (!image_bytes) return size_overflow("image size overflow");
  const auto patch_bytes = kernel::checked_volume(patch.axes(), itemsize);
  const auto patches_bytes = patch_bytes ? kernel::checked_product(*patch_bytes, c, l) : std::nullopt;
  if (!patches_bytes) return size_overflow("patches size overflow");
  if (Status inside = check_patches_inside_image(geometry.value()); !inside.ok()) return inside;

  // Inside the image, the grid has at most as many positions as the image has pixels: no overflow.
  // Counted here so that a wrong l is reported as such even where the grid's patches would not fit.
  const kernel::FoldGrid grid(geometry.value());
  u64 patch_count = 1;
  for (std::size_t index = 0; index < grid.spatial_axes(); ++index) patch_count *= grid.positions(index);
  if (l != patch_count) {
    Text message("l must be the grid's patch count ");
    platform::append_decimal(message, patch_count);
    message += ", got ";
    platform::append_decimal(message, l);
    return PendingError::with_owned_text(ErrorType::value_error, std::move(message));
  }
  const u64 split = patches.split.value_or(l);
  if (split > l) {
    Text message("split must be at most l (");
    platform::append_decimal(message, l);
    message += "), got ";
    platform::append_decimal(message, split);
    return PendingError::with_owned_text(ErrorType::value_error, std::move(message));
  }

  // The views' lengths are the kernel's; with l the grid's count, the checks above leave none that
  // does not fit.
  const std::optional<kernel::UnfoldLengths> lengths = kernel::unfold_lengths(geometry.value(), itemsize);
  if (!lengths || lengths->grid != l) return size_overflow("patches size overflow");
  // split ≤ l: the head's bytes are at most all the patches' bytes.
  const u64 head_bytes = split * lengths->patch_bytes;
  const kernel::ConstView<std::byte> image_view(element_pointer<const std::byte>(image_ptr), lengths->image_bytes);
  const kernel::UnfoldRuns runs{
      kernel::MutView<std::byte>(element_pointer<std::byte>(patches.head_ptr), head_bytes),
      kernel::MutView<std::byte>(element_pointer<std::byte>(patches.tail_ptr), lengths->patches_bytes - head_bytes),
      split};
  call_without_lock([&] {
    kernel::unfold(image_view, runs, geometry.value(), itemsize, kernel::process_pool(),
                   streamed ? kernel::UnfoldStores::streamed : kernel::UnfoldStores::by_size);
  });
  return Success{};
}

Result<PyRef> unfold_into(bool streamed, PyObject* args, PyObject* kwargs) {
  BoundArguments arguments(streamed ? streamed_parameters : unfold_parameters);
  if (Status bound = arguments.bind(args, kwargs); !bound.ok()) return std::move(bound.error());
  // Strictly in parameter order: the first bad argument is the one reported.
  Result<u64> image_ptr = arguments.unsigned_integer(0);
  if (!image_ptr.ok()) return std::move(image_ptr.error());
  Result<PatchAddresses> patches = patch_addresses(arguments, 1);
  if (!patches.ok()) return std::move(patches.error());
  std::array<u64, 2> counts{};
  if (Status converted = arguments.unsigned_integers(2, counts); !converted.ok()) return std::move(converted.error());
  std::array<SpatialSizes, 3> sizes{};
  if (Status converted = arguments.spatial_sizes(4, sizes); !converted.ok()) return std::move(converted.error());
  Result<u64> itemsize = arguments.unsigned_integer(7);
  if (!itemsize.ok()) return std::move(itemsize.error());
  if (Status done = copy_patches(image_ptr.value(), patches.value(), counts[0], counts[1], sizes[0], sizes[1], sizes[2],
                                 itemsize.value(), streamed);
      !done.ok()) {
    return std::move(done.error());
  }
  return none();
}

}  // namespace

Result<PyRef> unfold(PyObject* args, PyObject* kwargs) { return unfold_into(false, args, kwargs); }

Result<PyRef> unfold_streamed(PyObject* args, PyObject* kwargs) { return unfold_into(true, args, kwargs); }

}  // namespace quilt::binding::entries
