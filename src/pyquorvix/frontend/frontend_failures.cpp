// The five front-end failures: a Python exception class each (a direct subclass of Exception,
// made once per process) and a translator from the core's failure of the same name.
#include "quorvix/frontend/exception.hpp"

#include "frontend/frontend_classes.hpp"

namespace {

template <class Failure>
void register_failure(py::module m, const char* name) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    storage.call_once_and_store_result([&] { return py::object(py::exception<Failure>(m, name, PyExc_Exception)); });
    py::register_exception_translator([](std::exception_ptr error) {
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const Failure& failure) {
            // Undecodable bytes (a name from a model file) become U+FFFD, as for RuntimeError.
            const std::string text = failure.what();
            const py::object message = py::reinterpret_steal<py::object>(
                PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
            PyErr_SetObject(storage.get_stored().ptr(), message.ptr());
        }
    });
}

}  // namespace

void regclass_frontend_InitializationFailure(py::module m) {
    register_failure<qx::frontend::InitializationFailure>(m, "InitializationFailure");
}
void regclass_frontend_GeneralFailure(py::module m) {
    register_failure<qx::frontend::GeneralFailure>(m, "GeneralFailure");
}
void regclass_frontend_OpConversionFailure(py::module m) {
    register_failure<qx::frontend::OpConversionFailure>(m, "OpConversionFailure");
}
void regclass_frontend_OpValidationFailure(py::module m) {
    register_failure<qx::frontend::OpValidationFailure>(m, "OpValidationFailure");
}
void regclass_frontend_NotImplementedFailure(py::module m) {
    register_failure<qx::frontend::NotImplementedFailure>(m, "NotImplementedFailure");
}

std::string Common::docs::lines(std::initializer_list<const char*> text, int indent) {
    std::string doc = "\n";
    for (const char* line : text) {
        if (*line)
            doc.append(static_cast<size_t>(indent), ' ').append(line);
        doc += '\n';
    }
    return doc;
}
