// The private _thread_count callable: how many threads the process-wide pool runs, as its own
// settings chose them, so that the package sizes its work by the same number.
#pragma once

#include <Python.h>

namespace quilt::binding {

// _thread_count(), METH_NOARGS. Returns a new reference to an int (at least 1), or NULL with the
// error indicator set. Called with the interpreter lock held; starts the pool if it is not running.
PyObject* thread_count_entry(PyObject* module, PyObject* unused) noexcept;

}  // namespace quilt::binding
