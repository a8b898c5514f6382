// _coverage: the summed window weights of every pixel, in the fold's summation order.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/entries/entries.hpp"
#include "binding/native_call.hpp"
#include "binding/spatial_geometry.hpp"
#include "kernel/weights/coverage.hpp"
#include "kernel/support/geometry.hpp"
#include "kernel/support/pool_access.hpp"
#include "kernel/support/views.hpp"

namespace quilt::binding::entries {
namespace {

// The order is the slot numbering that coverage reads by: 0 is out_ptr, 1 to 3 the three sizes, 4
// window_ptr, 5 dtype. Moving a name here means moving its index there.
constexpr std::array<std::string_view, 6> parameter_names = {"out_ptr", "image",      "patch",
                                                             "stride",  "window_ptr", "dtype"};
constexpr ParameterList parameters = {"_coverage", parameter_names};

// Turns raw addresses into views of the chosen element type and runs the kernel on the process's
// pool. The lengths count elements, not bytes, so they serve float and double alike.
template <class Element>
void coverage_typed(u64 out_ptr, u64 out_length, std::optional<u64> window_ptr, u64 window_length,
                    const kernel::FoldGeometry& geometry) {
  const kernel::MutView<Element> out(element_pointer<Element>(out_ptr), out_length);
  std::optional<kernel::ConstView<Element>> window;
  // 0 is no window, like an absent address: it is never read.
  if (window_ptr && *window_ptr != 0) window.emplace(element_pointer<Element>(*window_ptr), window_length);
  call_without_lock([&] { kernel::coverage<Element>(out, geometry, window, kernel::process_pool()); });
}

}  // namespace

// Works in three steps: convert all six arguments, check the sizes and the dtype, then compute. A
// conversion error in a late argument therefore wins over an overflow in an early one.
Result<PyRef> coverage(PyObject* args, PyObject* kwargs) {
  BoundArguments arguments(parameters);
  if (Status bound = arguments.bind(args, kwargs); !bound.ok()) return std::move(bound.error());
  // Strictly in parameter order: the first bad argument is the one reported.
  Result<u64> out_ptr = arguments.unsigned_integer(0);
  if (!out_ptr.ok()) return std::move(out_ptr.error());
  std::array<SpatialSizes, 3> sizes{};
  // One call fills slots 1, 2 and 3, in the order the binding below unpacks them.
  if (Status converted = arguments.spatial_sizes(1, sizes); !converted.ok()) return std::move(converted.error());
  // None gives an empty optional; coverage_typed treats it and 0 alike.
  Result<std::optional<u64>> window_ptr = arguments.unsigned_or_none(4);
  if (!window_ptr.ok()) return std::move(window_ptr.error());
  Result<std::string_view> dtype = arguments.text(5);
  if (!dtype.ok()) return std::move(dtype.error());

  const auto& [image, patch, stride] = sizes;
  Result<kernel::FoldGeometry> geometry = spatial_geometry(1, image, patch, stride);
  if (!geometry.ok()) return std::move(geometry.error());
  // The kernel's own lengths, the ones its check of the views compares with.
  const kernel::CoverageLengths lengths = kernel::coverage_lengths(geometry.value());
  if (!lengths.out) return size_overflow("output size overflow");
  if (!lengths.window) return size_overflow("window size overflow");
  const u64 out_length = *lengths.out;
  const u64 window_length = *lengths.window;
  // Tested after both lengths, so a call with an overflowing image and an unknown dtype reports
  // the overflow.
  Result<FloatType> element_type = float_type(dtype.value());
  if (!element_type.ok()) return std::move(element_type.error());
  // The last refusal: past this line the caller's memory may be written.
  if (Status inside = check_patches_inside_image(geometry.value()); !inside.ok()) return std::move(inside.error());

  if (element_type.value() == FloatType::f32) {
    coverage_typed<float>(out_ptr.value(), out_length, window_ptr.value(), window_length, geometry.value());
  } else {
    coverage_typed<double>(out_ptr.value(), out_length, window_ptr.value(), window_length, geometry.value());
  }
  return none();
}

}  // namespace quilt::binding::entries
