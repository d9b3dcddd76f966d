#pragma once
// Start-up shared by the project's Python modules (the core module and the five framework
// modules). An initialiser checks the interpreter, makes sure the binding library's registry
// exists, and hands CPython a multi-phase module definition whose slots are: create (the binding
// library's per-interpreter module cache), exec, not for sub-interpreters, and, only when asked
// for and only in a free-threaded build, usable without the GIL. The exec step runs a module's
// body once per interpreter: a module enters the cache only once its body completed, so a failed
// import can be retried (after importing the core module, say).

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace Common::utils {

using ModuleBody = void (*)(py::module_);

// Whether `interpreter_version` (the interpreter's version text) is of the version the module was
// compiled for; otherwise ImportError "Python version mismatch: ..." is set and the result is false.
bool interpreter_version_accepted(const char* interpreter_version);

// The exec slot's work: `body` runs on the module unless a completed module of its name is
// cached. 0, or -1 with ImportError set ("initialization failed" caused by a Python error, or the
// text of any other error).
int exec_module_once(PyObject* module, ModuleBody body);

// The initialiser of module `name` whose exec slot is Exec. Null with ImportError set on failure.
// The slot table and definition are made once, on the first call.
template <int (*Exec)(PyObject*)>
PyObject* init_module(const char* name, py::mod_gil_not_used gil = py::mod_gil_used()) {
    if (!interpreter_version_accepted(Py_GetVersion()))
        return nullptr;
    try {
        py::detail::ensure_internals();
        static py::detail::slots_array slots =
            py::detail::init_slots(Exec, py::multiple_interpreters::not_supported(), gil);
        static PyModuleDef definition{PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, slots.data(), nullptr,
                                      nullptr, nullptr};
        return PyModuleDef_Init(&definition);
    }
    PYBIND11_CATCH_INIT_EXCEPTIONS
    return nullptr;
}

}  // namespace Common::utils
