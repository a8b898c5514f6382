// The private entry _divide as the interpreter calls it (METH_VARARGS | METH_KEYWORDS):
//
//   _divide(out_ptr, c, n, channel_stride, weights_ptr, dtype, fill)
//
// divides c runs of n elements at out_ptr, channel_stride elements apart, by the n weights at
// weights_ptr, fill where a weight is zero, on the pool. Returns a new reference to None, or NULL
// with the error indicator set. Called with the interpreter lock held.
#pragma once

#include <Python.h>

namespace quilt::binding {

PyObject* divide_entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace quilt::binding
