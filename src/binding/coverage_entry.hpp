// The private _coverage callable as the interpreter calls it: arguments bound to its six
// parameters, converted to native values, and handed to the typed operation.
#pragma once

#include <Python.h>

namespace quilt::binding {

// _coverage(out_ptr, image, patch, stride, window_ptr, dtype), METH_VARARGS | METH_KEYWORDS.
// Returns a new reference to None, or NULL with the error indicator set. Called with the
// interpreter lock held.
PyObject* coverage_entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace quilt::binding
