// _zero_fill: a buffer zeroed on the pool's threads.
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "binding/arguments.hpp"
#include "binding/entries/entries.hpp"
#include "binding/native_call.hpp"
#include "kernel/support/checked_math.hpp"
#include "kernel/support/pool_access.hpp"
#include "kernel/support/views.hpp"
#include "kernel/support/zero_fill.hpp"

namespace quilt::binding::entries {
namespace {

// Position matters: conversion starts at index 0 and fills the array in this order, so integers[0]
// is the address and integers[1] the byte count.
constexpr std::array<std::string_view, 2> zero_fill_parameter_names = {"out_ptr", "nbytes"};
constexpr ParameterList zero_fill_parameters = {"_zero_fill", zero_fill_parameter_names};

}  // namespace

Result<PyRef> zero_fill(PyObject* args, PyObject* kwargs) {
  BoundArguments arguments(zero_fill_parameters);
  if (Status bound = arguments.bind(args, kwargs); !bound.ok()) return std::move(bound.error());
  // Strictly in parameter order: the first bad argument is the one reported.
  std::array<u64, zero_fill_parameter_names.size()> integers{};
  if (Status converted = arguments.unsigned_integers(0, integers); !converted.ok()) return std::move(converted.error());
  const auto [out_ptr, nbytes] = integers;
  // Only whether the end address fits in 64 bits matters; the sum itself is dropped. An address of
  // 2^64 − 8 with 16 bytes would wrap round to 8, so it is refused before the view exists.
  if (!kernel::checked_sum(out_ptr, nbytes)) return size_overflow("buffer size overflow");
  const kernel::MutView<std::byte> out(element_pointer<std::byte>(out_ptr), nbytes);
  // The pool is also fetched inside the lambda, so with the interpreter lock released.
  call_without_lock([&] { kernel::zero_fill(out, kernel::process_pool()); });
  return none();
}

}  // namespace quilt::binding::entries
