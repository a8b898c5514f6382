// How the module's functions take their arguments from the interpreter: binding the positional
// and keyword arguments of a call to named parameters, and converting each to a native value.
#pragma once

#include <Python.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "binding/pending_error.hpp"
#include "binding/python_ref.hpp"

namespace quilt::binding {

// How a function's parameters are bound: every one positional-or-keyword and required, with no
// extra positional or keyword arguments accepted.
struct ParameterList {
  std::string_view function_name;
  std::span<const std::string_view> names;  // slot i belongs to names[i]
};

// The most parameters any of the module's functions has.
inline constexpr std::size_t max_parameter_count = 12;

// Fills `slots` (one per parameter, all empty) with strong references from the positional
// arguments, then the keywords in the dictionary's order. The first problem found is the error:
// surplus positionals, then a keyword problem, then whatever is still missing. The references are
// held for the whole call: the argument tuple and keyword dictionary alone do not keep the
// objects alive, since a C caller may hand over a dictionary of its own, which an argument's
// __index__ can empty while later arguments are still to be converted.
Status bind_arguments(const ParameterList& parameters, PyObject* args, PyObject* kwargs, std::span<PyRef> slots);

// An int (a subclass, so bool, included) or an object with __index__, whose value is in
// 0 … 2^64 − 1. Out of range is the interpreter's OverflowError.
Result<std::uint64_t> extract_unsigned(PyObject* object);

// A str (or subclass) as UTF-8 text borrowed from the object's cached UTF-8 form.
Result<std::string_view> extract_text(PyObject* object);

// The qualified name of `object`'s type, for a message; a fixed text when it cannot be had.
Text type_name_of(PyObject* object);

// A conversion's TypeError (exactly that type) is raised again naming the parameter; it keeps the
// original's cause but not the original itself. Anything else passes unchanged.
PendingError wrap_argument_error(std::string_view name, PendingError error);

}  // namespace quilt::binding
