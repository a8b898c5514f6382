#include "binding/fold_add_operation.hpp"

#include <optional>
#include <utility>

#include "binding/native_call.hpp"
#include "kernel/fold/fold_add.hpp"
#include "kernel/support/geometry.hpp"
#include "kernel/support/views.hpp"

namespace quilt::binding {
namespace {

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

Status fold_add(u64 patches_ptr, u64 out_ptr, u64 l, u64 c, u64 ph, u64 pw, u64 h, u64 w, u64 sh, u64 sw,
                std::optional<u64> kernel_ptr, std::string_view dtype) {
  const auto patches_length = checked_product(l, c, ph, pw);
  if (!patches_length) return size_overflow("patches size overflow");
  const auto output_length = checked_product(c, h, w);
  if (!output_length) return size_overflow("output size overflow");
  // Checked with or without a window: the sizes of a call are valid or not whatever it passes.
  const auto window_length = checked_product(ph, pw);
  if (!window_length) return size_overflow("kernel size overflow");

  Result<FloatType> element_type = float_type(dtype);
  if (!element_type.ok()) return std::move(element_type.error());

  // Every check has passed: from here on the call's shape is one value.
  const kernel::FoldGeometry geometry(c, {{h, ph, sh}, {w, pw, sw}});
  const FoldBuffers buffers{patches_ptr, out_ptr, kernel_ptr, *patches_length, *output_length, *window_length};
  if (element_type.value() == FloatType::f32) {
    fold_add_typed<float>(buffers, geometry);
  } else {
    fold_add_typed<double>(buffers, geometry);
  }
  return Success{};
}

}  // namespace quilt::binding
