/*
 * Zeroes a caller's buffer given as two Python integers. The arguments are bound to slots,
 * converted to unsigned values and checked as an address range while the interpreter lock is held;
 * the fill itself then runs on the pool without it. Errors travel back as results to the boundary
 * wrapper.
 */
#include "binding/zero_fill_entry.hpp"

#include <array>
#include <cstddef>
#include <string_view>

#include "binding/arguments.hpp"
#include "binding/boundary.hpp"
#include "binding/native_call.hpp"
#include "kernel/support/views.hpp"
#include "kernel/support/zero_fill.hpp"

namespace quilt::binding {
namespace {

// The order here fixes the index of each slot and integer, and the unpacking into out_ptr and
// nbytes depends on it.
constexpr std::array<std::string_view, 2> zero_fill_parameter_names = {"out_ptr", "nbytes"};
constexpr ParameterList zero_fill_parameters = {"_zero_fill", zero_fill_parameter_names};

Result<PyRef> call_zero_fill(PyObject* args, PyObject* kwargs) {
  std::array<PyRef, zero_fill_parameter_names.size()> slots{};
  if (Status bound = bind_arguments(zero_fill_parameters, args, kwargs, slots); !bound.ok()) {
    return std::move(bound.error());
  }
  // Strictly in parameter order: the first bad argument is the one reported.
  std::array<u64, zero_fill_parameter_names.size()> integers{};
  for (std::size_t index = 0; index < integers.size(); ++index) {
    Result<u64> value = extract_unsigned(slots[index].get());
    if (!value.ok()) return wrap_argument_error(zero_fill_parameter_names[index], std::move(value.error()));
    integers[index] = value.value();
  }
  const auto [out_ptr, nbytes] = integers;
  // Only the carry matters, the sum is discarded. A 16-byte buffer at 2^64 − 16 is refused, as its
  // end wraps to 0.
  if (u64 end = 0; __builtin_add_overflow(out_ptr, nbytes, &end)) return size_overflow("buffer size overflow");
  const kernel::MutView<std::byte> out(element_pointer<std::byte>(out_ptr), nbytes);
  // The pool is obtained inside the lambda, so it too starts without the lock.
  call_without_lock([&] { kernel::zero_fill(out, kernel::process_pool()); });
  return PyRef::borrow(Py_None);
}

}  // namespace

PyObject* zero_fill_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) noexcept {
  return run_at_boundary([&] { return call_zero_fill(args, kwargs); });
}

}  // namespace quilt::binding
