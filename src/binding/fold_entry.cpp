/*
 * Serves both private entries through one path, with a flag choosing the parameter list and the
 * operation. Arguments are bound and converted first, and the operation runs only if that
 * succeeds.
 */
#include "binding/fold_entry.hpp"

#include "binding/boundary.hpp"
#include "binding/fold_nd_arguments.hpp"
#include "binding/fold_nd_operation.hpp"

namespace quilt::binding {
namespace {

Result<PyRef> call_fold_nd(bool reconstruct, PyObject* args, PyObject* kwargs) {
  // Lives until the operation returns, because the dtype view in `call` points into an object held
  // here.
  FoldNdArguments arguments;
  if (Status bound = bind_fold_nd_arguments(reconstruct, args, kwargs, arguments); !bound.ok()) {
    return std::move(bound.error());
  }
  Status done = reconstruct ? reconstruct_nd(arguments.call, arguments.fill) : fold_nd(arguments.call);
  if (!done.ok()) return std::move(done.error());
  return PyRef::borrow(Py_None);
}

}  // namespace

PyObject* fold_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) noexcept {
  return run_at_boundary([&] { return call_fold_nd(false, args, kwargs); });
}

PyObject* reconstruct_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) noexcept {
  return run_at_boundary([&] { return call_fold_nd(true, args, kwargs); });
}

}  // namespace quilt::binding
