/*
 * Holds the version check that the initialiser runs first, and the exec step that runs a module
 * body only when no completed module of that name is cached.
 */
#include "utils/module_startup.hpp"

#include "startup_checks.hpp"

namespace Common::utils {

bool interpreter_version_accepted(const char* interpreter_version) {
    // The compiled-for version text, such as "3.11", is built at compile time from the major and
    // minor numbers.
    const char* compiled_for = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
    if (interpreter_version_compatible(compiled_for, interpreter_version))
        return true;
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, but the "
                 "interpreter version is incompatible: %s.",
                 compiled_for, interpreter_version);
    return false;
}

int exec_module_once(PyObject* module_object, ModuleBody body) {
    try {
        py::detail::ensure_internals();
        auto m = py::reinterpret_borrow<py::module_>(module_object);
        // A module enters the cache only after body returns, so a body that throws leaves nothing
        // cached and a later import runs it again.
        if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
            body(m);
            py::detail::cache_completed_module(m);
        }
        return 0;
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return -1;
}

}  // namespace Common::utils
