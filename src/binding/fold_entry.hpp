// The private entries _fold, _fold_onto and _reconstruct as the interpreter calls them (METH_VARARGS |
// METH_KEYWORDS): `module` is unused, `args` the positional tuple, `kwargs` the keyword dictionary
// or NULL. Each returns a new reference to None, or NULL with the error indicator set. Called
// with the interpreter lock held.
#pragma once

#include <Python.h>

namespace quilt::binding {

PyObject* fold_entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
PyObject* reconstruct_entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;
// _fold_onto(patches_ptr, out_ptr, l, c, image, patch, stride, window_ptr, dtype, rows,
// out_strides): rows = (first, stop) of the fold added onto out, whose elements hold their sums'
// earlier terms, laid out with out_strides (elements from one channel to the next, then along
// each spatial axis but the last).
PyObject* fold_onto_entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace quilt::binding
