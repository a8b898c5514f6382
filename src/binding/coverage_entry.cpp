/*
 * Binds the six arguments of a coverage call, converts them one after another and passes the
 * native values to coverage. Each conversion returns at its first error, with the parameter's name
 * added to a TypeError. The slots own the Python objects until the operation has finished, because
 * the dtype text is still a borrowed view when it is passed on.
 */
#include "binding/coverage_entry.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/coverage_operation.hpp"
#include "binding/spatial_sizes.hpp"

namespace quilt::binding {
namespace {

// Slots follow this order; the conversions below index both arrays with the same numbers.
constexpr std::array<std::string_view, 6> coverage_parameter_names = {"out_ptr", "image",      "patch",
                                                                      "stride",  "window_ptr", "dtype"};
constexpr ParameterList coverage_parameters = {"_coverage", coverage_parameter_names};

Result<PyRef> call_coverage(PyObject* args, PyObject* kwargs) {
  std::array<PyRef, coverage_parameter_names.size()> slots{};
  if (Status bound = bind_arguments(coverage_parameters, args, kwargs, slots); !bound.ok()) {
    return std::move(bound.error());
  }
  // Strictly in parameter order: the first bad argument is the one reported.
  Result<std::uint64_t> out_ptr = extract_unsigned(slots[0].get());
  if (!out_ptr.ok()) return wrap_argument_error(coverage_parameter_names[0], std::move(out_ptr.error()));
  std::array<SpatialSizes, 3> sizes{};
  // Entries 0, 1 and 2 become image, patch and stride, taken from slots 1 to 3.
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    Result<SpatialSizes> converted = extract_spatial_sizes(slots[1 + i].get(), coverage_parameter_names[1 + i]);
    if (!converted.ok()) return wrap_argument_error(coverage_parameter_names[1 + i], std::move(converted.error()));
    sizes[i] = converted.value();
  }
  std::optional<std::uint64_t> window_ptr;
  // None leaves window_ptr empty and skips the integer conversion. An address of 0 is converted
  // and passed on as a value, and the operation treats it like None.
  if (slots[4].get() != Py_None) {
    Result<std::uint64_t> converted = extract_unsigned(slots[4].get());
    if (!converted.ok()) return wrap_argument_error(coverage_parameter_names[4], std::move(converted.error()));
    window_ptr = converted.value();
  }
  // Borrowed from the object's UTF-8 form; the slot keeps the object alive for the call.
  Result<std::string_view> dtype = extract_text(slots[5].get());
  if (!dtype.ok()) return wrap_argument_error(coverage_parameter_names[5], std::move(dtype.error()));

  // The sizes are passed by position and share one type, so swapping two of them would still
  // compile.
  if (Status done = coverage(out_ptr.value(), sizes[0], sizes[1], sizes[2], window_ptr, dtype.value()); !done.ok()) {
    return std::move(done.error());
  }
  return PyRef::borrow(Py_None);
}

}  // namespace

PyObject* coverage_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) noexcept {
  return run_at_boundary([&] { return call_coverage(args, kwargs); });
}

}  // namespace quilt::binding
