// The private _zero_fill callable as the interpreter calls it: a buffer's address and length,
// zeroed on the pool's threads (kernel/support/zero_fill.hpp says why).
#pragma once

#include <Python.h>

namespace quilt::binding {

// _zero_fill(out_ptr, nbytes), METH_VARARGS | METH_KEYWORDS. Returns a new reference to None, or
// NULL with the error indicator set. Called with the interpreter lock held.
PyObject* zero_fill_entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace quilt::binding
