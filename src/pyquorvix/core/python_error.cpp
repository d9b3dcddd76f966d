/*
 * Stores a Python error's type, value and traceback so the same error can be raised again; a C++
 * exception becomes a Python RuntimeError first.
 */
#include "core/python_error.hpp"

#include <cxxabi.h>

#include "utils/utils.hpp"

namespace Common {

StoredPyError::StoredPyError(const py::error_already_set& error)
    : m_type(Common::utils::make_gil_safe_object_holder(py::object(error.type()))),
      m_value(Common::utils::make_gil_safe_object_holder(py::object(error.value()))),
      m_trace(Common::utils::make_gil_safe_object_holder(py::object(error.trace()))),
      m_what(error.what()) {}

StoredPyError StoredPyError::from_current_exception() {
    try {
        // Rethrows the exception in flight so the clauses below can sort it.
        throw;
    } catch (abi::__forced_unwind&) {
        throw;  // the interpreter ends this thread
    } catch (const py::error_already_set& error) {
        return StoredPyError(error);
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception in a Python callback");
    }
    // A default-constructed error_already_set fetches the Python error that the branch above just
    // set.
    return StoredPyError(py::error_already_set());
}

void StoredPyError::restore() const {
    // PyErr_Restore steals one reference to each object, so each is increased first and the stored
    // objects stay valid for the next restore.
    PyErr_Restore(m_type->inc_ref().ptr(), m_value->inc_ref().ptr(), m_trace->inc_ref().ptr());
}

}  // namespace Common
