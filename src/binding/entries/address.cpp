// _address: where a C-contiguous buffer's first byte is.
#include <utility>

#include "binding/entries/entries.hpp"
#include "binding/pending_error.hpp"
#include "binding/python_ref.hpp"

namespace quilt::binding::entries {
namespace {

// Owns one buffer view from PyObject_GetBuffer until it is released.
class BufferView {
 public:
  BufferView() = default;
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }

  // PyBUF_C_CONTIGUOUS: an exporter whose memory is not one C-ordered block refuses, so the
  // address is never that of a strided view.
  Status acquire(PyObject* exporter) {
    if (PyObject_GetBuffer(exporter, &view_, PyBUF_C_CONTIGUOUS) != 0) return fetch();
    held_ = true;
    return Success{};
  }
  void* data() const noexcept { return view_.buf; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace

Result<PyRef> address(PyObject* exporter) {
  BufferView view;
  if (Status acquired = view.acquire(exporter); !acquired.ok()) return std::move(acquired.error());
  PyObject* first_byte = PyLong_FromVoidPtr(view.data());
  if (first_byte == nullptr) return fetch();
  return PyRef::steal(first_byte);
}

}  // namespace quilt::binding::entries
