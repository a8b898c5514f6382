// The fold_add callable as the interpreter calls it: arguments bound to the twelve parameters,
// converted to native values, and handed to the typed operation.
#pragma once

#include <Python.h>

namespace quilt::binding {

// The C function of the module's fold_add (METH_VARARGS | METH_KEYWORDS): `module` is unused,
// `args` the positional tuple, `kwargs` the keyword dictionary or NULL. Returns a new reference to
// None, or NULL with the error indicator set. Called with the interpreter lock held.
PyObject* fold_add_entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace quilt::binding
