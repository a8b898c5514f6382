// The private _unfold callable as the interpreter calls it: arguments bound to its eight
// parameters, converted to native values, and handed to the typed operation.
#pragma once

#include <Python.h>

namespace quilt::binding {

// _unfold(image_ptr, patches_ptr, l, c, image, patch, stride, itemsize), METH_VARARGS |
// METH_KEYWORDS. Returns a new reference to None, or NULL with the error indicator set. Called
// with the interpreter lock held.
PyObject* unfold_entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

// _unfold_streamed, the same parameters: the patches written past the caches wherever several
// threads share the work, whatever their size (for a caller that writes many such outputs before
// reading any back, as sliding_window's ring of grid rows).
PyObject* unfold_streamed_entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace quilt::binding
