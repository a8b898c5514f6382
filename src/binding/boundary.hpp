// The call boundary: every entry from the interpreter into the module runs inside it.
//
// The body returns a result or a PendingError; an internal failure unwinds out of it. The boundary
// turns each outcome into what the interpreter expects: the result, or the error value (NULL)
// with the error indicator set: the body's PendingError, or NativePanic for a failure. Nothing
// unwinds into the interpreter.
#pragma once

#include <Python.h>

#include <exception>
#include <optional>
#include <string_view>
#include <utility>

#include "binding/boundary_trap.hpp"
#include "binding/pending_error.hpp"
#include "binding/python_ref.hpp"

namespace quilt::binding {

inline constexpr std::string_view boundary_trap_message = "uncaught panic at ffi boundary";

// `body` returns Result<PyRef> (a new reference on success). Called with the interpreter lock held.
template <class Body>
PyObject* run_at_boundary(Body&& body) noexcept {
  const BoundaryTrap trap(boundary_trap_message);
  std::optional<Result<PyRef>> outcome;
  std::exception_ptr failure;
  try {
    outcome.emplace(std::forward<Body>(body)());
  } catch (...) {
    failure = std::current_exception();
  }
  // Handing the outcome over runs outside the catch above: a failure here cannot be reported to
  // the interpreter, and ends at the trap.
  return trap.guard([&]() -> PyObject* {
    if (failure) {
      restore(from_failure(std::exchange(failure, nullptr)));
      return nullptr;
    }
    if (outcome->ok()) return outcome->value().release();
    restore(std::move(outcome->error()));
    return nullptr;
  });
}

}  // namespace quilt::binding
