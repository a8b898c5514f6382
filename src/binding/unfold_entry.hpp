// The private _unfold callable as the interpreter calls it: arguments bound to its eight
// parameters, converted to native values, and handed to the typed operation.
#pragma once

#include <Python.h>

namespace quilt::binding {

// _unfold(image_ptr, patches_ptr, l, c, image, patch, stride, itemsize), METH_VARARGS |
// METH_KEYWORDS. Returns a new reference to None, or NULL with the error indicator set. Called
// with the interpreter lock held.
PyObject* unfold_entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace quilt::binding
