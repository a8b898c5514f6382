#include "binding/thread_count_entry.hpp"

#include "binding/boundary.hpp"
#include "binding/native_call.hpp"
#include "binding/pending_error.hpp"
#include "binding/python_ref.hpp"
#include "kernel/support/pool_access.hpp"

namespace quilt::binding {
namespace {

Result<PyRef> call_thread_count() {
  std::size_t count = 0;
  // The pool starts without the interpreter lock, as it does for every operation: its threads
  // must never wait on it.
  call_without_lock([&] { count = kernel::process_pool_threads(); });
  PyObject* value = PyLong_FromSize_t(count);
  if (value == nullptr) return fetch();
  return PyRef::steal(value);
}

}  // namespace

PyObject* thread_count_entry(PyObject* /*module*/, PyObject* /*unused*/) noexcept {
  return run_at_boundary([&] { return call_thread_count(); });
}

}  // namespace quilt::binding
