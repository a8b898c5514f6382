// Owning handles for interpreter objects.
//
// A PyRef owns one strong reference: it is released when the handle goes, unless it was handed on
// with release(). Where the reference comes from is said at the construction site: steal() takes
// over a new reference a C API call returned, borrow() takes one more reference to an object owned
// elsewhere. Every PyRef operation needs the interpreter lock; worker threads never see one.
#pragma once

#include <Python.h>

#include <utility>

namespace quilt::binding {

class PyRef {
 public:
  PyRef() noexcept = default;

  // Takes over `object`, a new reference (NULL gives an empty handle).
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Adds a reference to `object`, which the caller only borrows.
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef old(std::move(*this));
    object_ = std::exchange(other.object_, nullptr);
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Hands the reference to the caller (to a C API call that steals it, or as a return value).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}

  PyObject* object_ = nullptr;
};

}  // namespace quilt::binding
