// _fold, _reconstruct and _fold_onto: the fold of 1 to 3 spatial axes, whole or a range of the
// first axis, divided by the summed window weights, or added onto sums already there.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/element_rounding.hpp"
#include "binding/entries/entries.hpp"
#include "binding/native_call.hpp"
#include "binding/spatial_geometry.hpp"
#include "kernel/support/checked_math.hpp"
#include "binding/text_rendering.hpp"
#include "kernel/fold/fold_nd.hpp"
#include "kernel/support/geometry.hpp"
#include "kernel/support/views.hpp"

namespace quilt::binding::entries {
namespace {

// Slots 0 to 8 are the same in the three lists, which is what lets convert_shared read them by
// fixed index; the names after dtype differ, so each entry reads those itself.
constexpr std::array<std::string_view, 10> fold_parameter_names = {
    "patches_ptr", "out_ptr", "l", "c", "image", "patch", "stride", "window_ptr", "dtype", "rows"};
// The final 1 lets the last parameter, rows, be left out.
constexpr ParameterList fold_parameters = {"_fold", fold_parameter_names, 1};
constexpr std::array<std::string_view, 11> reconstruct_parameter_names = {
    "patches_ptr", "out_ptr", "l", "c", "image", "patch", "stride", "window_ptr", "dtype", "fill", "rows"};
constexpr ParameterList reconstruct_parameters = {"_reconstruct", reconstruct_parameter_names, 1};
constexpr std::array<std::string_view, 11> fold_onto_parameter_names = {
    "patches_ptr", "out_ptr", "l", "c", "image", "patch", "stride", "window_ptr", "dtype", "rows", "out_strides"};
constexpr ParameterList fold_onto_parameters = {"_fold_onto", fold_onto_parameter_names};

constexpr std::string_view rows_not_a_pair = "rows: expected a pair (first, stop)";

// One call of any of the three: the arguments they share, converted.
struct FoldNdCall {
  u64 patches_ptr;
  u64 out_ptr;
  u64 l;
  u64 c;
  SpatialSizes image;
  SpatialSizes patch;
  SpatialSizes stride;
  std::optional<u64> window_ptr;  // absent or 0: no window
  // A view that does not own its bytes: the text read from slot 8 has to stay alive while this
  // struct is in use.
  std::string_view dtype;
  std::optional<u64> rows_first;  // both present or both absent: the whole first axis
  std::optional<u64> rows_stop;
};

// The parameters every one of the three begins with, patches_ptr to dtype, converted strictly in
// order: the first bad argument is the one reported.
Status convert_shared(const BoundArguments& arguments, FoldNdCall& call) {
  std::array<u64, 4> integers{};
  if (Status converted = arguments.unsigned_integers(0, integers); !converted.ok()) return converted;
  call.patches_ptr = integers[0];
  call.out_ptr = integers[1];
  call.l = integers[2];
  call.c = integers[3];
  std::array<SpatialSizes, 3> shapes{};
  if (Status converted = arguments.spatial_sizes(4, shapes); !converted.ok()) return converted;
  call.image = shapes[0];
  call.patch = shapes[1];
  call.stride = shapes[2];
  Result<std::optional<u64>> window = arguments.unsigned_or_none(7);
  if (!window.ok()) return std::move(window.error());
  call.window_ptr = window.value();
  Result<std::string_view> dtype = arguments.text(8);
  if (!dtype.ok()) return std::move(dtype.error());
  call.dtype = dtype.value();
  return Success{};
}

// rows: None for the whole first axis (only where the parameter allows it), or (first, stop).
Status convert_rows(const BoundArguments& arguments, std::size_t slot, bool none_allowed, FoldNdCall& call) {
  // Leaves both optionals empty, which check reads as 0 and the image's first extent. The caller
  // must hand in a call whose rows fields are still empty.
  if (none_allowed && arguments.is_none(slot)) return Success{};
  Result<SpatialSizes> rows = arguments.sizes_tuple(slot, 2, rows_not_a_pair);
  if (!rows.ok()) return std::move(rows.error());
  call.rows_first = rows.value().values[0];
  call.rows_stop = rows.value().values[1];
  return Success{};
}

// For literals such as those in check. A message put together at run time goes through
// with_owned_text instead, since this one takes a mere view of its text.
PendingError value_error(std::string_view message) {
  return PendingError::with_fixed_text(ErrorType::value_error, message);
}

// The checked shape of a call: its geometry, the range of the first axis it computes, and its
// buffers' lengths in elements.
struct CheckedCall {
  kernel::FoldGeometry geometry;
  kernel::AxisRange rows;
  // The three lengths count elements, not bytes. For half-precision patches this one counts 16-bit
  // elements, the other two floats.
  u64 patches_length;
  // The compact length; _fold_onto replaces it with one that includes the gaps its strides leave.
  u64 output_length;
  u64 window_length;
  // Also true when half is set, because output and window are then float. Code that picks the
  // element type of the patches must look at half first.
  bool single_precision;
  // Half-precision patches summed in single precision: their format, or nothing.
  std::optional<kernel::HalfFormat> half;
};

// Which patch elements an entry takes: _fold and _reconstruct also widen half-precision ones.
enum class Elements { floats, floats_and_halves };

// Which size of a call whose geometry is sound does not fit in 64 bits, the first in this order:
// the patches the caller says there are (l·c·p1·..·pn), the output's lines, the window, the grid.
// With none of them, the grid's patches overflow where the caller's do not: l is not the grid's.
PendingError overflow_error(const FoldNdCall& call, const kernel::FoldGeometry& geometry, u64 lines) {
  // Each product is an optional that stays empty once it has overflowed, so the loop can carry all
  // four to the end and the messages below keep their order whatever axis overflowed.
  std::optional<u64> patches_length = kernel::checked_product(call.l, call.c);
  std::optional<u64> output_length = kernel::checked_product(call.c, lines);
  std::optional<u64> window_length = 1;
  std::optional<u64> grid_size = 1;
  for (std::size_t index = 0; index < call.image.count; ++index) {
    const u64 patch = call.patch.values[index];
    if (patches_length) patches_length = kernel::checked_product(*patches_length, patch);
    // Axis 0 is skipped because lines, the count of rows asked for, already stands for it: rows
    // (2, 5) of a 10 by 8 image with c = 3 give 3·3·8 = 72.
    if (output_length && index > 0) output_length = kernel::checked_product(*output_length, call.image.values[index]);
    if (window_length) window_length = kernel::checked_product(*window_length, patch);
    if (grid_size) grid_size = kernel::checked_product(*grid_size, kernel::grid_positions(geometry.axis(index)));
  }
  if (!patches_length) return value_error("patches size overflow");
  if (!output_length) return value_error("output size overflow");
  if (!window_length) return value_error("window size overflow");
  if (!grid_size) return value_error("grid size overflow");
  return value_error("l: not the number of patches of the grid");
}

// Settles the sizes and types of a call before memory is touched. The order of the tests is also
// the order of the errors, and later ones lean on earlier ones: the geometry is built from sizes
// already known to be non-zero, of equal count and with the patch inside the image.
Result<CheckedCall> check(const FoldNdCall& call, Elements elements) {
  const std::size_t axes = call.image.count;
  // Comes first because the loop below uses image's count to index all three.
  if (axes < 1 || axes > 3 || call.patch.count != axes || call.stride.count != axes) {
    return value_error("image, patch and stride must have the same number of axes, 1 to 3");
  }
  // Goes axis by axis, so a zero patch on axis 0 is reported before a zero stride on axis 1.
  for (std::size_t index = 0; index < axes; ++index) {
    if (call.stride.values[index] == 0) return value_error("stride: every axis must be at least 1");
    if (call.patch.values[index] == 0) return value_error("patch: every axis must be at least 1");
    if (call.patch.values[index] > call.image.values[index]) {
      return value_error("patch: larger than the image along an axis");
    }
  }
  const u64 first = call.rows_first.value_or(0);
  const u64 stop = call.rows_stop.value_or(call.image.values[0]);
  // first = stop is accepted and gives an empty range; refusing first > stop also keeps stop −
  // first from wrapping below zero.
  if (first > stop || stop > call.image.values[0]) {
    return value_error("rows: expected 0 <= first <= stop <= the image's first extent");
  }

  // The views' lengths are the kernel's; a refusal past the checks above is an overflow.
  const kernel::FoldGeometry geometry = geometry_of_axes(call.c, call.image, call.patch, call.stride);
  const kernel::AxisRange rows{first, stop};
  const std::optional<kernel::FoldNdLengths> lengths = kernel::fold_nd_lengths(geometry, rows);
  if (!lengths) return overflow_error(call, geometry, stop - first);
  // For a 4 by 4 image, 2 by 2 patches and strides of 2, the grid has 2·2 = 4 patches and l must
  // be 4.
  if (call.l != lengths->grid) return value_error("l: not the number of patches of the grid");

  // The element type is chosen by the exact bytes, as fold_add chooses it.
  std::optional<kernel::HalfFormat> half;
  // With Elements::floats both tests fail, so "f16" reaches the refusal below like an unknown
  // name.
  if (elements == Elements::floats_and_halves && call.dtype == "f16") half = kernel::HalfFormat::binary16;
  if (elements == Elements::floats_and_halves && call.dtype == "bf16") half = kernel::HalfFormat::bfloat16;
  const bool single_precision = call.dtype == "f32" || half.has_value();
  if (!single_precision && call.dtype != "f64") {
    Text message(elements == Elements::floats_and_halves ? R"(dtype must be "f32", "f64", "f16" or "bf16", got )"
                                                         : R"(dtype must be "f32" or "f64", got )");
    append_debug_quote(message, call.dtype);
    return PendingError::with_owned_text(ErrorType::value_error, std::move(message));
  }
  // Filled by position: the three lengths share a type, so a swap among them would compile.
  return CheckedCall{geometry, rows, lengths->patches, lengths->out, lengths->window, single_precision, half};
}

template <class Element>
struct TypedBuffers {
  kernel::ConstView<Element> patches;
  kernel::MutView<Element> out;
  std::optional<kernel::ConstView<Element>> window;
};

// Uses the lengths from check, so it must run after it, with an Element matching the dtype found
// there.
template <class Element>
TypedBuffers<Element> buffers_of(const FoldNdCall& call, const CheckedCall& checked) {
  TypedBuffers<Element> buffers{
      kernel::ConstView<Element>(element_pointer<Element>(call.patches_ptr), checked.patches_length),
      kernel::MutView<Element>(element_pointer<Element>(call.out_ptr), checked.output_length), std::nullopt};
  // 0 is no window, like an absent address: it is never read.
  if (call.window_ptr && *call.window_ptr != 0) {
    buffers.window.emplace(element_pointer<Element>(*call.window_ptr), checked.window_length);
  }
  return buffers;
}

template <class Element>
void fold_typed(const FoldNdCall& call, const CheckedCall& checked) {
  const TypedBuffers<Element> buffers = buffers_of<Element>(call, checked);
  // The buffers are built while the lock is held; the lambda borrows them by reference and they
  // live until the call returns.
  call_without_lock(
      [&] { kernel::fold_nd<Element>(buffers.patches, buffers.out, checked.geometry, buffers.window, checked.rows); });
}

// Half-precision patches: 16-bit elements, the output and window single precision.
struct WidenedBuffers {
  kernel::HalfPatches patches;
  kernel::MutView<float> out;
  std::optional<kernel::ConstView<float>> window;
};

// Borrows buffers_of<float> for the output and window, which are float whatever the half format.
// Its patches view is dropped: the patches are viewed anew as 16-bit words, with the same element
// count.
WidenedBuffers widened_buffers_of(const FoldNdCall& call, const CheckedCall& checked) {
  const TypedBuffers<float> floats = buffers_of<float>(call, checked);
  return WidenedBuffers{
      kernel::HalfPatches{kernel::ConstView<std::uint16_t>(element_pointer<const std::uint16_t>(call.patches_ptr),
                                                           checked.patches_length),
                          *checked.half},
      floats.out, floats.window};
}

// Requires checked.half to be set, since widened_buffers_of dereferences it; fold_nd tests it
// first.
void fold_widened(const FoldNdCall& call, const CheckedCall& checked) {
  const WidenedBuffers buffers = widened_buffers_of(call, checked);
  call_without_lock(
      [&] { kernel::fold_nd_widened(buffers.patches, buffers.out, checked.geometry, buffers.window, checked.rows); });
}

void reconstruct_widened(const FoldNdCall& call, const CheckedCall& checked, double fill) {
  const WidenedBuffers buffers = widened_buffers_of(call, checked);
  // The output is float, so the fill is rounded to float rather than to the patches' 16-bit
  // format.
  const float element_fill = element_of<float>(fill);
  call_without_lock([&] {
    kernel::reconstruct_nd_widened(buffers.patches, buffers.out, checked.geometry, buffers.window, checked.rows,
                                   element_fill);
  });
}

template <class Element>
void fold_onto_typed(const FoldNdCall& call, const CheckedCall& checked, const kernel::OutStrides& strides,
                     u64 out_length) {
  TypedBuffers<Element> buffers = buffers_of<Element>(call, checked);
  // The compact length from check would end too early when the strides leave gaps, so the view
  // takes the strided length.
  buffers.out = kernel::MutView<Element>(element_pointer<Element>(call.out_ptr), out_length);
  call_without_lock([&] {
    kernel::fold_nd_onto<Element>(buffers.patches, buffers.out, checked.geometry, buffers.window, checked.rows,
                                  strides);
  });
}

template <class Element>
void reconstruct_typed(const FoldNdCall& call, const CheckedCall& checked, double fill) {
  const TypedBuffers<Element> buffers = buffers_of<Element>(call, checked);
  // Rounded here because this is the first place that knows the element type; fill travels as a
  // double until then.
  const Element element_fill = element_of<Element>(fill);
  call_without_lock([&] {
    kernel::reconstruct_nd<Element>(buffers.patches, buffers.out, checked.geometry, buffers.window, checked.rows,
                                    element_fill);
  });
}

Status fold_nd(const FoldNdCall& call) {
  Result<CheckedCall> checked = check(call, Elements::floats_and_halves);
  if (!checked.ok()) return std::move(checked.error());
  // Tested before single_precision, which is also true for half-precision patches: in the other
  // order they would be read as floats.
  if (checked.value().half) {
    fold_widened(call, checked.value());
  } else if (checked.value().single_precision) {
    fold_typed<float>(call, checked.value());
  } else {
    fold_typed<double>(call, checked.value());
  }
  return Success{};
}

Status fold_nd_onto(const FoldNdCall& call, const SpatialSizes& out_strides) {
  // Elements::floats keeps half empty, so the two-way choice below covers every case.
  Result<CheckedCall> checked = check(call, Elements::floats);
  if (!checked.ok()) return std::move(checked.error());
  const CheckedCall& sizes = checked.value();
  // One stride for the channels plus one for each axis but the last makes as many as there are
  // axes: for 2 axes, channel and row.
  if (out_strides.count != call.image.count) {
    return value_error("out_strides: expected one for the channels and one for each spatial axis but the last");
  }
  const std::optional<kernel::OutStrides> strides =
      kernel::out_strides_of(sizes.geometry, sizes.rows, std::span<const u64>(out_strides.values, out_strides.count));
  if (!strides) return value_error("output size overflow");
  // The output is as long as the strides make it: one past the last channel's last element.
  const std::optional<u64> out_length = kernel::fold_nd_onto_length(sizes.geometry, sizes.rows, *strides);
  if (!out_length) {
    return value_error("out_strides: two elements of the output would share a place, or it would pass 2^64");
  }
  // The strided length is new since check, so it is tested here against the address, in bytes of
  // the chosen type.
  if (!buffer_fits(call.out_ptr, *out_length, sizes.single_precision ? sizeof(float) : sizeof(double))) {
    return value_error("output size overflow");
  }
  if (sizes.single_precision) {
    fold_onto_typed<float>(call, sizes, *strides, *out_length);
  } else {
    fold_onto_typed<double>(call, sizes, *strides, *out_length);
  }
  return Success{};
}

Status reconstruct_nd(const FoldNdCall& call, double fill) {
  Result<CheckedCall> checked = check(call, Elements::floats_and_halves);
  if (!checked.ok()) return std::move(checked.error());
  if (checked.value().half) {
    reconstruct_widened(call, checked.value(), fill);
  } else if (checked.value().single_precision) {
    reconstruct_typed<float>(call, checked.value(), fill);
  } else {
    reconstruct_typed<double>(call, checked.value(), fill);
  }
  return Success{};
}

}  // namespace

Result<PyRef> fold(PyObject* args, PyObject* kwargs) {
  BoundArguments arguments(fold_parameters);
  if (Status bound = arguments.bind(args, kwargs); !bound.ok()) return std::move(bound.error());
  FoldNdCall call{};
  if (Status converted = convert_shared(arguments, call); !converted.ok()) return std::move(converted.error());
  if (Status rows = convert_rows(arguments, 9, true, call); !rows.ok()) return std::move(rows.error());
  if (Status done = fold_nd(call); !done.ok()) return std::move(done.error());
  return none();
}

Result<PyRef> reconstruct(PyObject* args, PyObject* kwargs) {
  BoundArguments arguments(reconstruct_parameters);
  if (Status bound = arguments.bind(args, kwargs); !bound.ok()) return std::move(bound.error());
  FoldNdCall call{};
  if (Status converted = convert_shared(arguments, call); !converted.ok()) return std::move(converted.error());
  // Read between the shared slots and rows, in parameter order: a bad fill is reported before a
  // bad rows.
  Result<double> fill = arguments.real(9);
  if (!fill.ok()) return std::move(fill.error());
  if (Status rows = convert_rows(arguments, 10, true, call); !rows.ok()) return std::move(rows.error());
  if (Status done = reconstruct_nd(call, fill.value()); !done.ok()) return std::move(done.error());
  return none();
}

Result<PyRef> fold_onto(PyObject* args, PyObject* kwargs) {
  BoundArguments arguments(fold_onto_parameters);
  if (Status bound = arguments.bind(args, kwargs); !bound.ok()) return std::move(bound.error());
  FoldNdCall call{};
  if (Status converted = convert_shared(arguments, call); !converted.ok()) return std::move(converted.error());
  // none_allowed is false: None goes to the pair conversion like any other value, so the range has
  // to be spelled out.
  if (Status rows = convert_rows(arguments, 9, false, call); !rows.ok()) return std::move(rows.error());
  Result<SpatialSizes> out_strides = arguments.spatial_sizes(10);
  if (!out_strides.ok()) return std::move(out_strides.error());
  // The sums already at out_ptr are part of the result, so a repeat of the same call adds its
  // terms a second time.
  if (Status done = fold_nd_onto(call, out_strides.value()); !done.ok()) return std::move(done.error());
  return none();
}

}  // namespace quilt::binding::entries
