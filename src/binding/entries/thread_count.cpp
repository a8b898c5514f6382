// _thread_count: the size of the process-wide pool.
#include "binding/entries/entries.hpp"
#include "binding/native_call.hpp"
#include "binding/pending_error.hpp"
#include "binding/python_ref.hpp"
#include "kernel/support/pool_access.hpp"

namespace quilt::binding::entries {

Result<PyRef> thread_count() {
  std::size_t count = 0;
  // The pool starts without the interpreter lock, as it does for every operation: its threads
  // must never wait on it.
  call_without_lock([&] { count = kernel::process_pool_threads(); });
  PyObject* value = PyLong_FromSize_t(count);
  if (value == nullptr) return fetch();
  return PyRef::steal(value);
}

}  // namespace quilt::binding::entries
