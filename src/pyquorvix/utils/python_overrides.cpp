/*
 * Builds the errors that Python-implemented trampolines throw: the pure-virtual error when no
 * Python method exists, the cast error naming the result's Python type and the operation, and the
 * front-end error for a lent callback called after its call.
 */
#include "utils/python_overrides.hpp"

#include <stdexcept>

#include "quorvix/frontend/exception.hpp"

namespace Common::utils {

void throw_pure_virtual(const char* interface_name, const char* operation) {
    throw std::runtime_error(std::string("Tried to call pure virtual function \"") + interface_name + "::" + operation +
                             "\"");
}

void throw_result_cast_error(const py::handle& result, const char* interface_name, const char* operation) {
    throw py::cast_error("Unable to cast Python instance of type " +
                         py::str(py::type::handle_of(result)).cast<std::string>() + " to the result of " +
                         interface_name + "::" + operation);
}

void throw_callback_expired() {
    FRONT_END_THROW("This callable was valid only during the call of the method that received it");
}

}  // namespace Common::utils
