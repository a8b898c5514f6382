// The private entries _fold and _reconstruct as the interpreter calls them (METH_VARARGS |
// METH_KEYWORDS): `module` is unused, `args` the positional tuple, `kwargs` the keyword dictionary
// or NULL. Each returns a new reference to None, or NULL with the error indicator set. Called
// with the interpreter lock held.
#pragma once

#include <Python.h>

namespace quilt::binding {

PyObject* fold_entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
PyObject* reconstruct_entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace quilt::binding
