// The extension module _quilt_native: its definition and its initialisation function.
//
// The module uses single-phase initialisation under the limited C API (stable ABI, API version 3),
// so one build serves CPython 3.12 and every later version. PyInit__quilt_native is the only
// symbol the shared object exports; the linker's version script hides everything else.
//
// The definition lives in static storage because the interpreter keeps a pointer to it for the
// life of the process.
#include <Python.h>

namespace {

// Module API version for the stable ABI: the value PyModule_Create2 receives whatever the
// interpreter's own PYTHON_API_VERSION is.
constexpr int stable_abi_api_version = 3;

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_quilt_native",  // m_name
    "",               // m_doc: the empty text, not NULL
    0,                // m_size: no per-module state
    nullptr,          // m_methods
    nullptr,          // m_slots: single-phase initialisation
    nullptr,          // m_traverse
    nullptr,          // m_clear
    nullptr,          // m_free
};

}  // namespace

PyMODINIT_FUNC PyInit__quilt_native() {
  return PyModule_Create2(&module_definition, stable_abi_api_version);
}
