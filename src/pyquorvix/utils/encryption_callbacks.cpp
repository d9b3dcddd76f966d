/*
 * Wraps two Python callables as the core's encryption and decryption callbacks, each turning one
 * byte string into another.
 */
#include "utils/utils.hpp"

namespace Common {
namespace utils {

namespace {

// A string-to-string callback over a Python callable; callable from any thread.
std::function<std::string(const std::string&)> bytes_callback(const py::object& callable) {
    auto holder = make_gil_safe_function_holder(callable.cast<py::function>());
    return [holder](const std::string& input) {
        py::gil_scoped_acquire gil;
        // The input is passed as bytes. A bytearray result is copied out directly; any other
        // result must cast to std::string, which bytes and str both do.
        const py::object result = (*holder)(py::bytes(input));
        if (py::isinstance<py::bytearray>(result))
            return std::string(py::reinterpret_borrow<py::bytearray>(result));
        return result.cast<std::string>();
    };
}

}  // namespace

qx::EncryptionCallbacks encryption_callbacks_from_py(const py::object& encrypt,
                                                     const py::object& decrypt) {
    auto encrypt_callback = bytes_callback(encrypt);
    return {std::move(encrypt_callback), bytes_callback(decrypt)};
}

}  // namespace utils
}  // namespace Common
