// The extension module _quilt_native: its definition and its initialisation.
//
// Single-phase initialisation under the limited C API (stable ABI, API version 3), so one build
// serves CPython 3.12 and every later version. PyInit__quilt_native is the only symbol the shared
// object exports; the linker's version script hides everything else.
//
// All of the module's state is process-wide and lives in one record: the definition (the
// interpreter keeps a pointer to it for the life of the process), the interpreter that owns the
// module, and the module object, created once and handed out again on every later import.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <string_view>

#include "binding/boundary.hpp"
#include "binding/entries/entries.hpp"
#include "binding/pending_error.hpp"
#include "binding/python_ref.hpp"

namespace quilt::binding {
namespace {

// Module API version for the stable ABI: what PyModule_Create2 receives whatever the
// interpreter's own PYTHON_API_VERSION is.
constexpr int stable_abi_api_version = 3;

constexpr std::int64_t no_interpreter = -1;

constexpr std::string_view subinterpreter_message =
    "_quilt_native does not support sub-interpreters: it is already initialized in another interpreter of "
    "this process";

// The first line is the text signature the interpreter reads up to the "--" marker; what follows
// the blank line is __doc__.
constexpr const char fold_add_docstring[] =
    "fold_add(patches_ptr, out_ptr, l, c, ph, pw, h, w, sh, sw, kernel_ptr, dtype)\n"
    "--\n"
    "\n"
    "fold_add(patches_ptr, out_ptr, l, c, ph, pw, h, w, sh, sw, kernel_ptr, dtype)";
static_assert(sizeof(fold_add_docstring) - 1 == 159);

// The module's entries as the interpreter calls them, each inside the call boundary.
template <Result<PyRef> (*Entry)(PyObject*, PyObject*)>
PyObject* keywords_entry(PyObject* /*module*/, PyObject* args, PyObject* kwargs) noexcept {
  return run_at_boundary([&] { return Entry(args, kwargs); });
}

PyObject* thread_count_entry(PyObject* /*module*/, PyObject* /*unused*/) noexcept {
  return run_at_boundary([] { return entries::thread_count(); });
}

PyObject* address_entry(PyObject* /*module*/, PyObject* buffer) noexcept {
  return run_at_boundary([&] { return entries::address(buffer); });
}

// The method table stores every kind of C function in one pointer type and calls it according
// to ml_flags.
template <class Function>
PyCFunction as_method(Function* function) noexcept {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

template <Result<PyRef> (*Entry)(PyObject*, PyObject*)>
PyMethodDef keywords_method(const char* name, const char* docstring) noexcept {
  return {name, as_method(&keywords_entry<Entry>), METH_VARARGS | METH_KEYWORDS, docstring};
}

// The function object made from this entry refers to it for as long as it exists: static storage.
PyMethodDef fold_add_method_def = keywords_method<entries::fold_add>("fold_add", fold_add_docstring);

// The quilt package's private helpers: functions of the module (one pool, one exported symbol)
// that are not part of its public surface, so they stay out of __all__.
constexpr const char coverage_docstring[] =
    "_coverage(out_ptr, image, patch, stride, window_ptr, dtype)\n"
    "--\n"
    "\n"
    "The summed window weights of every pixel, in the fold's summation order.";
constexpr const char unfold_docstring[] =
    "_unfold(image_ptr, patches_ptr, l, c, image, patch, stride, itemsize)\n"
    "--\n"
    "\n"
    "Every patch of the image, copied out in grid order: to patches_ptr, or, given as\n"
    "(head_ptr, tail_ptr, split), patches [0, split) to head_ptr and the rest to tail_ptr.";

constexpr const char address_docstring[] =
    "_address(buffer)\n"
    "--\n"
    "\n"
    "The address of a C-contiguous buffer's first byte.";

constexpr const char fold_docstring[] =
    "_fold(patches_ptr, out_ptr, l, c, image, patch, stride, window_ptr, dtype, rows=None)\n--\n\n"
    "The fold of 1 to 3 spatial axes, or of the range rows = (first, stop) of the first.";
constexpr const char fold_onto_docstring[] =
    "_fold_onto(patches_ptr, out_ptr, l, c, image, patch, stride, window_ptr, dtype, rows, out_strides)\n"
    "--\n\n"
    "The fold of the range rows = (first, stop) of the first axis added onto out, term by term.";
constexpr const char reconstruct_docstring[] =
    "_reconstruct(patches_ptr, out_ptr, l, c, image, patch, stride, window_ptr, dtype, fill, rows=None)\n--\n\n"
    "The fold divided by the summed window weights, fill where they are 0.";
constexpr const char unfold_streamed_docstring[] =
    "_unfold_streamed(image_ptr, patches_ptr, l, c, image, patch, stride, itemsize)\n"
    "--\n"
    "\n"
    "_unfold, the patches written past the caches wherever the threads share the work.";
constexpr const char fold_band_docstring[] =
    "_fold_band(patches, out_ptr, c, image, patch, stride, window_ptr, dtype, rows, weights, fill)\n--\n\n"
    "The fold of a band of lines from grid rows held in two runs, divided by the weights given.";
constexpr const char overlap_add_frames_docstring[] =
    "_overlap_add_frames(frames_ptr, out_ptr, signals, frame_length, frames, hop, window_ptr, dtype)\n--\n\n"
    "The overlap-add of frames stored [frame][signal][offset], in chunks of output on the pool.";
constexpr const char overlap_add_transposed_docstring[] =
    "_overlap_add_transposed(frames_ptr, out_ptr, signals, frame_length, frames, hop, window_ptr, dtype)\n--\n\n"
    "The overlap-add of frames stored [signal][offset][frame], in the fold's summation order.";
constexpr const char overlap_add_strided_docstring[] =
    "_overlap_add_strided(frames_ptr, out_ptr, signals, frame_length, frames, hop, window_ptr, dtype, steps)\n--\n\n"
    "The overlap-add of frames at steps (signal, frame, sample) in elements, read where they lie.";
constexpr const char fold_columns_docstring[] =
    "_fold_columns(columns_ptr, out_ptr, images, channels, image, kernel, stride, padding, dtype)\n--\n\n"
    "The fold of columns stored [image][channel][ki][kj][patch], as torch's unfold lays them out.";
constexpr const char divide_docstring[] =
    "_divide(out_ptr, c, n, channel_stride, weights_ptr, dtype, fill)\n--\n\n"
    "Divides c runs of n elements, channel_stride apart, by n weights, fill where one is zero.";
constexpr const char thread_count_docstring[] =
    "_thread_count()\n--\n\n"
    "The number of threads of the process-wide pool (starting it if it is not running).";
constexpr const char zero_fill_docstring[] =
    "_zero_fill(out_ptr, nbytes)\n--\n\n"
    "Zeroes a buffer on the pool's threads, in pieces that end on the boundaries of 2 MiB pages.";
PyMethodDef private_method_defs[] = {
    keywords_method<entries::fold>("_fold", fold_docstring),
    keywords_method<entries::fold_onto>("_fold_onto", fold_onto_docstring),
    keywords_method<entries::reconstruct>("_reconstruct", reconstruct_docstring),
    keywords_method<entries::coverage>("_coverage", coverage_docstring),
    keywords_method<entries::unfold>("_unfold", unfold_docstring),
    keywords_method<entries::unfold_streamed>("_unfold_streamed", unfold_streamed_docstring),
    keywords_method<entries::fold_band>("_fold_band", fold_band_docstring),
    keywords_method<entries::overlap_add_frames>("_overlap_add_frames", overlap_add_frames_docstring),
    keywords_method<entries::overlap_add_transposed>("_overlap_add_transposed", overlap_add_transposed_docstring),
    keywords_method<entries::overlap_add_strided>("_overlap_add_strided", overlap_add_strided_docstring),
    keywords_method<entries::fold_columns>("_fold_columns", fold_columns_docstring),
    keywords_method<entries::zero_fill>("_zero_fill", zero_fill_docstring),
    keywords_method<entries::divide>("_divide", divide_docstring),
    {"_thread_count", as_method(&thread_count_entry), METH_NOARGS, thread_count_docstring},
    {"_address", as_method(&address_entry), METH_O, address_docstring},
};

Status populate_module(PyObject* module);

struct ModuleRecord {
  Status (*populate)(PyObject* module);
  PyModuleDef definition;
  // Written once, by compare-and-swap, by the first initialisation of any interpreter; never reset.
  std::atomic<std::int64_t> owner_interpreter;
  // A strong reference, never released. Read and written only by the owner interpreter's
  // threads, under its interpreter lock.
  PyObject* cached_module;
};

constinit ModuleRecord module_record = {
    populate_module,
    {
        PyModuleDef_HEAD_INIT,
        "_quilt_native",  // m_name
        "",               // m_doc: the empty text, not NULL
        0,                // m_size: no per-module state; it is all in this record
        nullptr,          // m_methods: fold_add is added by the module body
        nullptr,          // m_slots: single-phase initialisation
        nullptr,          // m_traverse
        nullptr,          // m_clear
        nullptr,          // m_free
    },
    no_interpreter,
    nullptr,
};

// Interned attribute names, created on first use and never released. Written only with the
// interpreter lock held.
PyObject* interned_all = nullptr;
PyObject* interned_name = nullptr;

PyObject* interned(PyObject*& slot, std::string_view text) {
  if (slot == nullptr) {
    PyObject* name = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (name == nullptr) api_call_failed();
    PyUnicode_InternInPlace(&name);
    slot = name;
  }
  return slot;
}

// The module's __all__, made an empty list when the module has none yet.
Result<PyRef> module_all_list(PyObject* module) {
  PyObject* all_name = interned(interned_all, "__all__");
  PyRef all = PyRef::steal(PyObject_GetAttr(module, all_name));
  if (all) return all;
  PendingError lookup_error = fetch();
  if (!matches(lookup_error, PyExc_AttributeError)) return lookup_error;
  PyRef created = PyRef::steal(PyList_New(0));
  if (!created) api_call_failed();
  if (PyObject_SetAttr(module, all_name, created.get()) < 0) return fetch();
  return created;
}

// Lists `name` in __all__, then sets the attribute: the name is listed before the value is there.
Status module_add(PyObject* module, PyRef name, PyRef value) {
  Result<PyRef> all = module_all_list(module);
  if (!all.ok()) return std::move(all.error());
  // The list is the module's own (the module body runs once, on a module just created): a failed
  // append is internal.
  if (PyList_Append(all.value().get(), name.get()) < 0) {
    raise_with_cause("could not append __name__ to __all__", "no exception was set");
  }
  if (PyObject_SetAttr(module, name.get(), value.get()) < 0) return fetch();
  return Success{};
}

// A built-in function object for `method` with `module` as its __self__ and the module's current
// name as its __module__.
Result<PyRef> make_function_object(PyMethodDef* method, PyObject* module) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return fetch();
  PyRef function = PyRef::steal(PyCMethod_New(method, module, module_name.get(), nullptr));
  if (!function) return fetch();
  return function;
}

Status module_add_function(PyObject* module, PyRef function) {
  PyRef name = PyRef::steal(PyObject_GetAttr(function.get(), interned(interned_name, "__name__")));
  if (!name) return fetch();
  return module_add(module, std::move(name), std::move(function));
}

Status populate_module(PyObject* module) {
  PyRef abi_name = PyRef::steal(PyUnicode_FromStringAndSize("_ABI_VERSION", 12));
  if (!abi_name) api_call_failed();
  PyRef abi_version = PyRef::steal(PyLong_FromLong(1));
  if (!abi_version) api_call_failed();
  if (Status added = module_add(module, std::move(abi_name), std::move(abi_version)); !added.ok()) return added;

  Result<PyRef> function = make_function_object(&fold_add_method_def, module);
  if (!function.ok()) return std::move(function.error());
  if (Status added = module_add_function(module, std::move(function.value())); !added.ok()) return added;

  // Private entries are attributes only: __all__ stays the module's public surface.
  for (PyMethodDef& method : private_method_defs) {
    Result<PyRef> entry = make_function_object(&method, module);
    if (!entry.ok()) return std::move(entry.error());
    if (PyObject_SetAttrString(module, method.ml_name, entry.value().get()) < 0) return fetch();
  }
  return Success{};
}

Result<PyRef> make_module(ModuleRecord& record) {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter == -1) return fetch();

  // Relaxed suffices: the owner's id publishes no other data. Everything else in the record is
  // touched only by the owner interpreter's threads, which its interpreter lock orders.
  std::int64_t owner = no_interpreter;
  if (!record.owner_interpreter.compare_exchange_strong(owner, interpreter, std::memory_order_relaxed,
                                                        std::memory_order_relaxed) &&
      owner != interpreter) {
    return PendingError::with_fixed_text(ErrorType::import_error, subinterpreter_message);
  }

  // A second import in the owner interpreter (the module removed from sys.modules) gets the same
  // object back, as it is now; the body does not run again.
  if (record.cached_module != nullptr) return PyRef::borrow(record.cached_module);

  PyRef module = PyRef::steal(PyModule_Create2(&record.definition, stable_abi_api_version));
  if (!module) return fetch();
  // On failure the partly filled module goes with `module`, and the next import starts afresh.
  if (Status populated = record.populate(module.get()); !populated.ok()) return std::move(populated.error());

  if (record.cached_module == nullptr) record.cached_module = PyRef::borrow(module.get()).release();
  return PyRef::borrow(record.cached_module);
}

}  // namespace
}  // namespace quilt::binding

PyMODINIT_FUNC PyInit__quilt_native() {
  using namespace quilt::binding;
  return run_at_boundary([] { return make_module(module_record); });
}
