/*
 * Converts the arguments of a band fold, checks its sizes and runs the kernel on the memory behind
 * the given addresses. Inside the call boundary, call_fold_band has bind turn the Python arguments
 * into a BandCall, builds the geometry from it and picks the element type; fold_typed then checks
 * the remaining sizes and makes the views. The view lengths are computed from the sizes alone, so
 * the caller must see to it that each address really has that much memory behind it.
 */
#include "binding/band_fold_entry.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/element_rounding.hpp"
#include "binding/native_call.hpp"
#include "binding/spatial_sizes.hpp"
#include "kernel/fold/fold_band.hpp"

namespace quilt::binding {
namespace {

// The position of a name is the slot number that bind uses, so inserting or moving one means
// renumbering the slots there.
constexpr std::array<std::string_view, 11> band_parameter_names = {
    "patches", "out_ptr", "c", "image", "patch", "stride", "window_ptr", "dtype", "rows", "weights", "fill"};
// `optional` stays 0, so all eleven arguments must be given; an absent window or weights is
// expressed by address 0.
constexpr ParameterList band_parameters = {"_fold_band", band_parameter_names};

// Holds plain values only. bind drops its references to the arguments when it returns, so nothing
// in here may point into a Python object; the text of dtype is therefore resolved to a FloatType
// first.
struct BandCall {
  SpatialSizes patches;  // head_ptr, tail_ptr, split
  u64 out_ptr;
  u64 c;
  SpatialSizes image;
  SpatialSizes patch;
  SpatialSizes stride;
  u64 window_ptr;
  FloatType type;
  SpatialSizes rows;     // first, stop
  SpatialSizes weights;  // weights_ptr, period
  double fill;
};

PendingError value_error(std::string_view message) {
  return PendingError::with_fixed_text(ErrorType::value_error, message);
}

Result<SpatialSizes> sized_tuple(PyObject* object, std::string_view name, std::size_t count) {
  // Items are converted before the length is compared, so a bad item is reported ahead of a wrong
  // length.
  Result<SpatialSizes> sizes = extract_spatial_sizes(object, name);
  if (!sizes.ok()) return wrap_argument_error(name, std::move(sizes.error()));
  if (sizes.value().count != count) return value_error("patches, rows or weights: a tuple of the wrong length");
  return sizes.value();
}

Result<BandCall> bind(PyObject* args, PyObject* kwargs) {
  std::array<PyRef, band_parameter_names.size()> slots{};
  if (Status bound = bind_arguments(band_parameters, args, kwargs, slots); !bound.ok()) {
    return std::move(bound.error());
  }
  BandCall call{};
  // Strictly in parameter order: the first bad argument is the one reported.
  Result<SpatialSizes> patches = sized_tuple(slots[0].get(), band_parameter_names[0], 3);
  if (!patches.ok()) return std::move(patches.error());
  call.patches = patches.value();
  // Entry `index` belongs to slot 1 + index: out_ptr is slot 1 and c is slot 2.
  u64* const integers[2] = {&call.out_ptr, &call.c};
  for (std::size_t index = 0; index < 2; ++index) {
    Result<u64> value = extract_unsigned(slots[1 + index].get());
    if (!value.ok()) return wrap_argument_error(band_parameter_names[1 + index], std::move(value.error()));
    *integers[index] = value.value();
  }
  // The same scheme from slot 3 on: image, patch and stride are slots 3, 4 and 5.
  SpatialSizes* const shapes[3] = {&call.image, &call.patch, &call.stride};
  for (std::size_t index = 0; index < 3; ++index) {
    Result<SpatialSizes> sizes = extract_spatial_sizes(slots[3 + index].get(), band_parameter_names[3 + index]);
    if (!sizes.ok()) return wrap_argument_error(band_parameter_names[3 + index], std::move(sizes.error()));
    *shapes[index] = sizes.value();
  }
  Result<u64> window = extract_unsigned(slots[6].get());
  if (!window.ok()) return wrap_argument_error(band_parameter_names[6], std::move(window.error()));
  call.window_ptr = window.value();
  // The text belongs to the str held in slot 7, so it is used up here, before the slots are
  // released.
  Result<std::string_view> dtype = extract_text(slots[7].get());
  if (!dtype.ok()) return wrap_argument_error(band_parameter_names[7], std::move(dtype.error()));
  Result<FloatType> type = float_type(dtype.value());
  if (!type.ok()) return std::move(type.error());
  call.type = type.value();
  Result<SpatialSizes> rows = sized_tuple(slots[8].get(), band_parameter_names[8], 2);
  if (!rows.ok()) return std::move(rows.error());
  call.rows = rows.value();
  Result<SpatialSizes> weights = sized_tuple(slots[9].get(), band_parameter_names[9], 2);
  if (!weights.ok()) return std::move(weights.error());
  call.weights = weights.value();
  const double fill = PyFloat_AsDouble(slots[10].get());
  // A fill of −1.0 is legal and equals the failure value; the pending exception tells them apart.
  if (fill == -1.0 && PyErr_Occurred() != nullptr) return wrap_argument_error(band_parameter_names[10], fetch());
  call.fill = fill;
  return call;
}

// The order of the steps matters: ranges first, then the lengths derived from them, then the
// kernel's own admission test, and only then are addresses turned into views.
template <class Element>
Status fold_typed(const BandCall& call, const kernel::FoldGeometry& geometry) {
  const kernel::AxisRange rows{call.rows.values[0], call.rows.values[1]};
  const u64 split = call.patches.values[2];
  const u64 period = call.weights.values[1];
  const bool divided = call.weights.values[0] != 0;
  // first == stop passes this test. For a canvas of 100 lines, (40, 100) passes and (40, 101) does
  // not.
  if (rows.first > rows.stop || rows.stop > geometry.axis(0).extent) {
    return value_error("rows: expected 0 <= first <= stop <= the canvas's first extent");
  }
  // A period of 0 is refused only when there are weights, since line (y − first) mod period would
  // have no meaning.
  if (divided && period == 0) return value_error("weights: a period of at least 1");
  // split may equal the number of grid rows, in which case all patches lie in the head run and the
  // tail has none.
  if (split > kernel::grid_positions(geometry.axis(0))) return value_error("patches: split beyond the grid's rows");
  // The lengths the views must have, from the sizes alone, by the kernel's own arithmetic.
  const std::optional<kernel::BandLengths> lengths = kernel::fold_band_lengths(geometry, rows, split, period);
  // No lengths means that the size arithmetic did not fit; going on would give views of a wrong
  // length.
  if (!lengths) return size_overflow("band size overflow");
  // An absent window or weights is passed as nothing rather than as length 0, and the period is
  // then given as 1 whatever the caller sent.
  if (!kernel::fold_band_admits(geometry, rows, split, lengths->head, lengths->tail, lengths->out,
                                call.window_ptr != 0 ? std::optional<u64>(lengths->window) : std::nullopt,
                                divided ? std::optional<u64>(lengths->weights) : std::nullopt, divided ? period : 1)) {
    return value_error("band: sizes that do not describe a fold");
  }
  const kernel::BandPatches<Element> patches{
      kernel::ConstView<Element>(element_pointer<const Element>(call.patches.values[0]), lengths->head),
      kernel::ConstView<Element>(element_pointer<const Element>(call.patches.values[1]), lengths->tail), split};
  const kernel::MutView<Element> out_view(element_pointer<Element>(call.out_ptr), lengths->out);
  std::optional<kernel::ConstView<Element>> window;
  // Address 0 leaves the optional empty, which is how the kernel learns that there is no window;
  // the division below follows the same rule.
  if (call.window_ptr != 0) window.emplace(element_pointer<const Element>(call.window_ptr), lengths->window);
  std::optional<kernel::BandDivision<Element>> division;
  if (divided) {
    division.emplace(kernel::BandDivision<Element>{
        kernel::ConstView<Element>(element_pointer<const Element>(call.weights.values[0]), lengths->weights), period,
        element_of<Element>(call.fill)});
  }
  // The interpreter lock is not held inside, so the body must not touch Python objects; it uses
  // only the views and values prepared above.
  call_without_lock([&] {
    kernel::fold_band<Element>(patches, out_view, geometry, window, rows, division, kernel::process_pool());
  });
  return Success{};
}

Result<PyRef> call_fold_band(PyObject* args, PyObject* kwargs) {
  Result<BandCall> bound = bind(args, kwargs);
  if (!bound.ok()) return std::move(bound.error());
  // Refers into `bound`, which therefore has to live until the fold is done.
  const BandCall& call = bound.value();
  Result<kernel::FoldGeometry> geometry = spatial_geometry(call.c, call.image, call.patch, call.stride);
  if (!geometry.ok()) return std::move(geometry.error());
  if (Status inside = check_patches_inside_image(geometry.value()); !inside.ok()) return std::move(inside.error());
  // The run-time type becomes a template argument here. Anything other than f32 runs as double, so
  // a further FloatType would need its own case.
  Status done = call.type == FloatType::f32 ? fold_typed<float>(call, geometry.value())
                                            : fold_typed<double>(call, geometry.value());
  if (!done.ok()) return std::move(done.error());
  // Takes a new reference to None, which run_at_boundary releases to the interpreter as the call's
  // result.
  return PyRef::borrow(Py_None);
}

}  // namespace

PyObject* fold_band_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) noexcept {
  return run_at_boundary([&] { return call_fold_band(args, kwargs); });
}

}  // namespace quilt::binding
