/*
 * Serves both unfold callables with one conversion routine, call_unfold, whose flag selects the
 * parameter list used for binding and the store mode handed to unfold. A slot's index decides how
 * its object is converted: as a spatial size tuple, as patch addresses or as a plain unsigned
 * integer. The slots own their references until call_unfold returns, so the tuples outlive their
 * conversion. The typed operation receives native values only.
 */
#include "binding/unfold_entry.hpp"

#include <array>
#include <cstddef>
#include <string_view>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/spatial_sizes.hpp"
#include "binding/unfold_operation.hpp"

namespace quilt::binding {
namespace {

// The order is relied on by number: is_sizes_slot, patches_slot and the integers indexed in the
// call to unfold all have to change with it.
constexpr std::array<std::string_view, 8> unfold_parameter_names = {"image_ptr", "patches_ptr", "l",      "c",
                                                                    "image",     "patch",       "stride", "itemsize"};
constexpr ParameterList unfold_parameters = {"_unfold", unfold_parameter_names};
constexpr ParameterList streamed_parameters = {"_unfold_streamed", unfold_parameter_names};

// Which parameters are spatial size tuples; the others are unsigned integers, but for patches_ptr.
constexpr bool is_sizes_slot(std::size_t slot) { return slot >= 4 && slot <= 6; }
constexpr std::size_t patches_slot = 1;

// patches_ptr: an address, or (head_ptr, tail_ptr, split) for patches in two runs.
Result<PatchAddresses> extract_patch_addresses(PyObject* object) {
  const std::string_view name = unfold_parameter_names[patches_slot];
  if (!PyTuple_Check(object)) {
    Result<std::uint64_t> address = extract_unsigned(object);
    if (!address.ok()) return wrap_argument_error(name, std::move(address.error()));
    // The empty split marks a single run. unfold then takes l as the split, which leaves the tail
    // with no bytes, so its zero address goes with an empty view.
    return PatchAddresses{address.value(), 0, std::nullopt};
  }
  // The triple is also a short tuple of unsigned integers, so the size reader converts it. That
  // reader accepts one or two items as well, hence the separate count test below.
  Result<SpatialSizes> parts = extract_spatial_sizes(object, name);
  if (!parts.ok()) return wrap_argument_error(name, std::move(parts.error()));
  if (parts.value().count != 3) {
    // This text already begins with the parameter's name, so it is returned without
    // wrap_argument_error.
    return PendingError::with_fixed_text(ErrorType::value_error,
                                         "patches_ptr: expected an address or (head_ptr, tail_ptr, split)");
  }
  return PatchAddresses{parts.value().values[0], parts.value().values[1], parts.value().values[2]};
}

Result<PyRef> call_unfold(bool streamed, PyObject* args, PyObject* kwargs) {
  std::array<PyRef, unfold_parameter_names.size()> slots{};
  if (Status bound = bind_arguments(streamed ? streamed_parameters : unfold_parameters, args, kwargs, slots);
      !bound.ok()) {
    return std::move(bound.error());
  }
  // Strictly in parameter order: the first bad argument is the one reported.
  std::array<std::uint64_t, unfold_parameter_names.size()> integers{};
  std::array<SpatialSizes, 3> sizes{};
  PatchAddresses patches;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (i == patches_slot) {
      Result<PatchAddresses> converted = extract_patch_addresses(slots[i].get());
      if (!converted.ok()) return std::move(converted.error());
      patches = converted.value();
    } else if (is_sizes_slot(i)) {
      Result<SpatialSizes> converted = extract_spatial_sizes(slots[i].get(), unfold_parameter_names[i]);
      if (!converted.ok()) return wrap_argument_error(unfold_parameter_names[i], std::move(converted.error()));
      // Slots 4, 5 and 6 become entries 0, 1 and 2: image, patch and stride.
      sizes[i - 4] = converted.value();
    } else {
      Result<std::uint64_t> converted = extract_unsigned(slots[i].get());
      if (!converted.ok()) return wrap_argument_error(unfold_parameter_names[i], std::move(converted.error()));
      integers[i] = converted.value();
    }
  }
  // The integers keep their slot numbers, so 0, 2, 3 and 7 are image_ptr, l, c and itemsize. The
  // entries of the other slots stay zero and are not read.
  if (Status done = unfold(integers[0], patches, integers[2], integers[3], sizes[0], sizes[1], sizes[2],
                           integers[7], streamed);
      !done.ok()) {
    return std::move(done.error());
  }
  // The callable's result is a new reference, so None gets one more here for the handle to own.
  return PyRef::borrow(Py_None);
}

}  // namespace

// An exception leaving a noexcept function would end the process, so all the work happens inside
// the callable given to run_at_boundary.
PyObject* unfold_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) noexcept {
  return run_at_boundary([&] { return call_unfold(false, args, kwargs); });
}

PyObject* unfold_streamed_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) noexcept {
  return run_at_boundary([&] { return call_unfold(true, args, kwargs); });
}

}  // namespace quilt::binding
