/*
 * Carries one interpreter call of fold_add to the typed operation. Binding fills twelve slots with
 * strong references; the first ten become unsigned integers, the window address stays absent for
 * None, and dtype becomes a view of text the slots keep alive. A failure at any stage returns at
 * once as a pending error, so the operation runs only with every argument converted. The entry
 * point wraps this path in run_at_boundary.
 */
#include "binding/fold_add_entry.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/fold_add_operation.hpp"
#include "binding/pending_error.hpp"
#include "binding/python_ref.hpp"

namespace quilt::binding {
namespace {

constexpr std::size_t fold_add_parameter_count = 12;

constexpr std::array<std::string_view, fold_add_parameter_count> fold_add_parameter_names = {
    "patches_ptr", "out_ptr", "l", "c", "ph", "pw", "h", "w", "sh", "sw", "kernel_ptr", "dtype"};
constexpr ParameterList fold_add_parameters = {"fold_add", fold_add_parameter_names};
static_assert(fold_add_parameter_count <= max_parameter_count);

// Slots 0 to 9 are all integers, so kernel_ptr_slot also serves as the length of the integer
// array.
enum Parameter : std::size_t { kernel_ptr_slot = 10, dtype_slot = 11 };

// Strong references, held for the whole call (see bind_arguments).
using ArgumentSlots = std::array<PyRef, fold_add_parameter_count>;

Result<PyRef> call_fold_add(PyObject* args, PyObject* kwargs) {
  ArgumentSlots slots{};
  if (Status bound = bind_arguments(fold_add_parameters, args, kwargs, slots); !bound.ok()) {
    return std::move(bound.error());
  }

  // Strictly in parameter order: the first bad argument is the one reported.
  std::array<u64, kernel_ptr_slot> integers{};
  for (std::size_t i = 0; i < integers.size(); ++i) {
    Result<u64> converted = extract_unsigned(slots[i].get());
    if (!converted.ok()) return wrap_argument_error(fold_add_parameter_names[i], std::move(converted.error()));
    integers[i] = converted.value();
  }
  std::optional<u64> kernel_ptr;
  // None leaves the address absent, while 0 is converted and passed on; the operation treats both
  // as no window.
  if (slots[kernel_ptr_slot].get() != Py_None) {
    Result<u64> converted = extract_unsigned(slots[kernel_ptr_slot].get());
    if (!converted.ok()) {
      return wrap_argument_error(fold_add_parameter_names[kernel_ptr_slot], std::move(converted.error()));
    }
    kernel_ptr = converted.value();
  }
  // The text is borrowed from the object's UTF-8 form; the slot keeps the object alive for the
  // rest of the call.
  Result<std::string_view> dtype = extract_text(slots[dtype_slot].get());
  if (!dtype.ok()) return wrap_argument_error(fold_add_parameter_names[dtype_slot], std::move(dtype.error()));

  // The names must follow the order of fold_add_parameter_names: all ten share one type, so a
  // swapped pair would still compile.
  const auto [patches_ptr, out_ptr, l, c, ph, pw, h, w, sh, sw] = integers;
  if (Status done = fold_add(patches_ptr, out_ptr, l, c, ph, pw, h, w, sh, sw, kernel_ptr, dtype.value());
      !done.ok()) {
    return std::move(done.error());
  }
  return PyRef::borrow(Py_None);
}

}  // namespace

PyObject* fold_add_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) noexcept {
  return run_at_boundary([&] { return call_fold_add(args, kwargs); });
}

}  // namespace quilt::binding
