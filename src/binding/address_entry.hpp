// The private _address callable: where a C-contiguous buffer's first byte lies, as the package's
// fast paths pass it to the other entries. It replaces numpy's `array.ctypes.data`, which builds a
// ctypes object on every call and costs more than a small fold itself.
#pragma once

#include <Python.h>

namespace quilt::binding {

// _address(buffer), METH_O. Returns a new reference to the int address of the buffer's first
// byte, or NULL with the error indicator set (the exporter's error when the object has no
// C-contiguous buffer). The buffer is released before returning: the caller keeps the object,
// and with it the memory, alive for as long as it uses the address. Called with the interpreter
// lock held.
PyObject* address_entry(PyObject* module, PyObject* buffer) noexcept;

}  // namespace quilt::binding
