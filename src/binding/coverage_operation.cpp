/*
 * Checks a coverage call whose arguments are already native values, then computes it in float or
 * double. coverage builds a one-channel geometry and derives both buffer lengths from the sizes,
 * returning a Status at the first refusal; coverage_typed then wraps the raw addresses in views
 * and runs the kernel without the interpreter lock. No view exists until the checks have passed,
 * and nothing is kept between calls.
 */
#include "binding/coverage_operation.hpp"

#include <utility>

#include "binding/native_call.hpp"
#include "kernel/support/geometry.hpp"
#include "kernel/support/views.hpp"
#include "kernel/weights/coverage.hpp"

namespace quilt::binding {
namespace {

template <class Element>
void coverage_typed(u64 out_ptr, u64 out_length, std::optional<u64> window_ptr, u64 window_length,
                    const kernel::FoldGeometry& geometry) {
  const kernel::MutView<Element> out(element_pointer<Element>(out_ptr), out_length);
  std::optional<kernel::ConstView<Element>> window;
  // 0 is no window, like an absent address: it is never read.
  if (window_ptr && *window_ptr != 0) window.emplace(element_pointer<Element>(*window_ptr), window_length);
  // Captured by reference: the views and the geometry live in frames that outlast this call.
  call_without_lock([&] { kernel::coverage<Element>(out, geometry, window, kernel::process_pool()); });
}

}  // namespace

Status coverage(u64 out_ptr, const SpatialSizes& image, const SpatialSizes& patch, const SpatialSizes& stride,
                std::optional<u64> window_ptr, std::string_view dtype) {
  Result<kernel::FoldGeometry> geometry = spatial_geometry(1, image, patch, stride);
  if (!geometry.ok()) return std::move(geometry.error());
  // The map has one value per pixel and no channel axis: a 4 by 5 image gives 20 elements.
  const auto out_length = checked_volume(image, 1);
  if (!out_length) return size_overflow("output size overflow");
  // Checked with or without a window: the sizes of a call are valid or not whatever it passes.
  const auto window_length = checked_volume(patch, 1);
  if (!window_length) return size_overflow("window size overflow");
  Result<FloatType> element_type = float_type(dtype);
  if (!element_type.ok()) return std::move(element_type.error());
  if (Status inside = check_patches_inside_image(geometry.value()); !inside.ok()) return inside;

  if (element_type.value() == FloatType::f32) {
    coverage_typed<float>(out_ptr, *out_length, window_ptr, *window_length, geometry.value());
  } else {
    coverage_typed<double>(out_ptr, *out_length, window_ptr, *window_length, geometry.value());
  }
  return Success{};
}

}  // namespace quilt::binding
