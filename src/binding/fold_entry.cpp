/*
 * Turns the interpreter's calls of three fold functions into native operations that write into the
 * caller's buffers and return None. Each entry runs its body through run_at_boundary, and the
 * bodies hand failures up as error results. Two entries share one body, switched by a flag, while
 * the third binds and converts its own arguments here. In both bodies binding comes first, then
 * conversion, then the operation.
 */
#include "binding/fold_entry.hpp"

#include <array>
#include <cstddef>
#include <string_view>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/fold_nd_arguments.hpp"
#include "binding/fold_nd_operation.hpp"
#include "binding/spatial_sizes.hpp"

namespace quilt::binding {
namespace {

// The index of a name is also its slot: the conversions below use the fixed positions 0 to 10, so
// a change of order here must be made there too.
constexpr std::array<std::string_view, 11> fold_onto_parameter_names = {
    "patches_ptr", "out_ptr", "l", "c", "image", "patch", "stride", "window_ptr", "dtype", "rows", "out_strides"};
constexpr ParameterList fold_onto_parameters = {"_fold_onto", fold_onto_parameter_names};

Result<PyRef> call_fold_onto(PyObject* args, PyObject* kwargs) {
  std::array<PyRef, fold_onto_parameter_names.size()> slots{};
  if (Status bound = bind_arguments(fold_onto_parameters, args, kwargs, slots); !bound.ok()) {
    return std::move(bound.error());
  }
  // Strictly in parameter order: the first bad argument is the one reported.
  FoldNdCall call{};
  // Same order as the first four names, so slot i lands in the field that name i reports on.
  std::uint64_t* const counts[4] = {&call.patches_ptr, &call.out_ptr, &call.l, &call.c};
  for (std::size_t i = 0; i < 4; ++i) {
    Result<std::uint64_t> value = extract_unsigned(slots[i].get());
    if (!value.ok()) return wrap_argument_error(fold_onto_parameter_names[i], std::move(value.error()));
    *counts[i] = value.value();
  }
  // Slots 4 to 6: i = 1 reads slot 5 and names "patch" if it fails.
  AxisSizes* const shapes[3] = {&call.image, &call.patch, &call.stride};
  for (std::size_t i = 0; i < 3; ++i) {
    Result<SpatialSizes> sizes = extract_spatial_sizes(slots[4 + i].get(), fold_onto_parameter_names[4 + i]);
    if (!sizes.ok()) return wrap_argument_error(fold_onto_parameter_names[4 + i], std::move(sizes.error()));
    *shapes[i] = AxisSizes{{sizes.value().values[0], sizes.value().values[1], sizes.value().values[2]},
                           sizes.value().count};
  }
  // None leaves window_ptr empty, as call{} made it. An address of 0 is passed on and also means
  // no window.
  if (slots[7].get() != Py_None) {
    Result<std::uint64_t> window = extract_unsigned(slots[7].get());
    if (!window.ok()) return wrap_argument_error(fold_onto_parameter_names[7], std::move(window.error()));
    call.window_ptr = window.value();
  }
  // Borrowed from the object's UTF-8 form; the slot keeps the object alive for the call.
  Result<std::string_view> dtype = extract_text(slots[8].get());
  if (!dtype.ok()) return wrap_argument_error(fold_onto_parameter_names[8], std::move(dtype.error()));
  call.dtype = dtype.value();
  // rows: a pair (first, stop), the range of the first axis the output holds.
  Result<SpatialSizes> rows = extract_spatial_sizes(slots[9].get(), fold_onto_parameter_names[9]);
  if (!rows.ok()) return wrap_argument_error(fold_onto_parameter_names[9], std::move(rows.error()));
  // The reader shared with the shapes also takes tuples of other lengths, so the pair is enforced
  // here. (2, 5) gives first 2 and stop 5; whether they lie inside the first axis is left to
  // fold_nd_onto.
  if (rows.value().count != 2) {
    return PendingError::with_fixed_text(ErrorType::value_error, "rows: expected a pair (first, stop)");
  }
  call.rows_first = rows.value().values[0];
  call.rows_stop = rows.value().values[1];
  // The number of strides is not checked here, since fold_nd_onto refuses a count that does not
  // match.
  Result<SpatialSizes> strides = extract_spatial_sizes(slots[10].get(), fold_onto_parameter_names[10]);
  if (!strides.ok()) return wrap_argument_error(fold_onto_parameter_names[10], std::move(strides.error()));
  const AxisSizes out_strides{{strides.value().values[0], strides.value().values[1], strides.value().values[2]},
                              strides.value().count};
  if (Status done = fold_nd_onto(call, out_strides); !done.ok()) return std::move(done.error());
  return PyRef::borrow(Py_None);
}

// `reconstruct` picks both the parameter list and the operation, so the two always agree.
Result<PyRef> call_fold_nd(bool reconstruct, PyObject* args, PyObject* kwargs) {
  FoldNdArguments arguments;
  if (Status bound = bind_fold_nd_arguments(reconstruct, args, kwargs, arguments); !bound.ok()) {
    return std::move(bound.error());
  }
  // fill is read only for a reconstruction: FoldNdArguments gives it no initial value, and _fold
  // has no such parameter.
  Status done = reconstruct ? reconstruct_nd(arguments.call, arguments.fill) : fold_nd(arguments.call);
  if (!done.ok()) return std::move(done.error());
  return PyRef::borrow(Py_None);
}

}  // namespace

PyObject* fold_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) noexcept {
  return run_at_boundary([&] { return call_fold_nd(false, args, kwargs); });
}

PyObject* fold_onto_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) noexcept {
  return run_at_boundary([&] { return call_fold_onto(args, kwargs); });
}

PyObject* reconstruct_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) noexcept {
  return run_at_boundary([&] { return call_fold_nd(true, args, kwargs); });
}

}  // namespace quilt::binding
