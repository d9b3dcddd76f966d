// Python callables as the model cache's encryption callbacks. The core library calls them on
// its own threads, so each call takes the GIL and each callable is dropped under the GIL.

#include <functional>
#include <string>

#include "quorvix/runtime/properties.hpp"
#include "utils/utils.hpp"

namespace Common {
namespace utils {

namespace {

std::function<std::string(const std::string&)> blob_callback_from_py(const py::object& callable) {
    // py::function refuses a non-callable with TypeError "Object of type '...' is not an
    // instance of 'function'".
    std::shared_ptr<py::function> holder = make_gil_safe_function_holder(py::function(callable));
    return [holder](const std::string& blob) {
        py::gil_scoped_acquire gil;
        // str gives its UTF-8 text, bytes and bytearray their raw bytes; anything else is a
        // cast error.
        return (*holder)(py::bytes(blob)).cast<std::string>();
    };
}

}  // namespace

qx::EncryptionCallbacks encryption_callbacks_from_py(const py::object& first,
                                                     const py::object& second) {
    qx::EncryptionCallbacks callbacks;
    callbacks.encrypt = blob_callback_from_py(first);
    callbacks.decrypt = blob_callback_from_py(second);
    return callbacks;
}

}  // namespace utils
}  // namespace Common
