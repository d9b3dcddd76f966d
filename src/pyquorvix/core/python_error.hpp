#pragma once
// A Python error caught on one thread and raised again later, as often as needed and from
// whichever thread reports it: errors of Python callbacks that the runtime calls on its own
// threads. The binding library's own error object can be raised only once. The translator that
// raises it is registered by the module's start-up (src/pyquorvix/pyquorvix.cpp).

#include <exception>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace Common {

class StoredPyError : public std::exception {
public:
    // Keeps the error; with the GIL held.
    explicit StoredPyError(const py::error_already_set& error);
    // The Python error currently set (as a RuntimeError when it is a C++ error); with the GIL
    // held, inside a catch block.
    static StoredPyError from_current_exception();

    // Makes it the current Python error; with the GIL held.
    void restore() const;
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    // Held so that the last copy may go on any thread.
    std::shared_ptr<py::object> m_type;
    std::shared_ptr<py::object> m_value;
    std::shared_ptr<py::object> m_trace;
    std::string m_what;
};

}  // namespace Common
