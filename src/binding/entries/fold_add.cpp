// fold_add, the module's public entry: the fold of 2-d patches onto an image.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/entries/entries.hpp"
#include "binding/native_call.hpp"
#include "kernel/support/checked_math.hpp"
#include "kernel/fold/fold_add.hpp"
#include "kernel/support/geometry.hpp"
#include "kernel/support/views.hpp"

namespace quilt::binding::entries {
namespace {

constexpr std::array<std::string_view, 12> parameter_names = {
    "patches_ptr", "out_ptr", "l", "c", "ph", "pw", "h", "w", "sh", "sw", "kernel_ptr", "dtype"};
// The public signature: all twelve required, a bool taken for an int.
constexpr ParameterList parameters = {"fold_add", parameter_names, 0, Booleans::accepted};
static_assert(parameter_names.size() <= max_parameter_count);

enum Parameter : std::size_t { kernel_ptr_slot = 10, dtype_slot = 11 };

// The caller's buffers, as addresses and checked lengths in elements.
struct FoldBuffers {
  u64 patches_ptr;
  u64 out_ptr;
  std::optional<u64> kernel_ptr;
  u64 patches_length;
  u64 output_length;
  u64 window_length;
};

template <class Element>
void fold_add_typed(const FoldBuffers& buffers, const kernel::FoldGeometry& geometry) {
  const kernel::ConstView<Element> patches(element_pointer<Element>(buffers.patches_ptr), buffers.patches_length);
  const kernel::MutView<Element> out(element_pointer<Element>(buffers.out_ptr), buffers.output_length);
  std::optional<kernel::ConstView<Element>> window;
  // 0 is no window, like an absent address: it is never read.
  if (buffers.kernel_ptr && *buffers.kernel_ptr != 0) {
    window.emplace(element_pointer<Element>(*buffers.kernel_ptr), buffers.window_length);
  }
  call_without_lock([&] { kernel::fold_add<Element>(patches, out, geometry, window); });
}

}  // namespace

Result<PyRef> fold_add(PyObject* args, PyObject* kwargs) {
  BoundArguments arguments(parameters);
  if (Status bound = arguments.bind(args, kwargs); !bound.ok()) return std::move(bound.error());

  // Strictly in parameter order: the first bad argument is the one reported.
  std::array<u64, kernel_ptr_slot> integers{};
  if (Status converted = arguments.unsigned_integers(0, integers); !converted.ok()) return std::move(converted.error());
  Result<std::optional<u64>> kernel_ptr = arguments.unsigned_or_none(kernel_ptr_slot);
  if (!kernel_ptr.ok()) return std::move(kernel_ptr.error());
  Result<std::string_view> dtype = arguments.text(dtype_slot);
  if (!dtype.ok()) return std::move(dtype.error());

  const auto [patches_ptr, out_ptr, l, c, ph, pw, h, w, sh, sw] = integers;
  const auto patches_length = kernel::checked_product(l, c, ph, pw);
  if (!patches_length) return size_overflow("patches size overflow");
  const auto output_length = kernel::checked_product(c, h, w);
  if (!output_length) return size_overflow("output size overflow");
  // Checked with or without a window: the sizes of a call are valid or not whatever it passes.
  const auto window_length = kernel::checked_product(ph, pw);
  if (!window_length) return size_overflow("kernel size overflow");
  Result<FloatType> element_type = float_type(dtype.value());
  if (!element_type.ok()) return std::move(element_type.error());

  // Every check has passed: from here on the call's shape is one value.
  const kernel::FoldGeometry geometry(c, {{h, ph, sh}, {w, pw, sw}});
  const FoldBuffers buffers{patches_ptr, out_ptr, kernel_ptr.value(), *patches_length, *output_length, *window_length};
  if (element_type.value() == FloatType::f32) {
    fold_add_typed<float>(buffers, geometry);
  } else {
    fold_add_typed<double>(buffers, geometry);
  }
  return none();
}

}  // namespace quilt::binding::entries
