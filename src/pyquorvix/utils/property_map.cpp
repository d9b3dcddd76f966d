// Property dictionaries: the general conversion plus the value forms some properties need, and
// cache encryption callbacks over Python callables.

#include "utils/property_map.hpp"

#include <array>
#include <limits>
#include <stdexcept>

#include <pybind11/stl.h>

#include "quorvix/core/model.hpp"
#include "quorvix/runtime/properties.hpp"
#include "utils/utils.hpp"

namespace Common {
namespace utils {

namespace {

// The key is reused in the error texts of thresholds_from_py_dict.
constexpr const char* threshold_key = "DEVICES_UTILIZATION_THRESHOLD";

// Only the type is checked; the first two items are taken as the encrypt and decrypt callables, in
// that order.
qx::EncryptionCallbacks encryption_callbacks_from_list(const py::object& value) {
    if (!py::isinstance<py::list>(value))
        QX_THROW("The value type of qx::cache_encryption_callbacks property is expected list");
    const auto list = py::reinterpret_borrow<py::list>(value);
    return encryption_callbacks_from_py(list[0], list[1]);
}

std::map<std::string, unsigned int> thresholds_from_py_dict(const py::dict& dict) {
    std::map<std::string, unsigned int> thresholds;
    // Each entry must map str to an int within 0..100: {"a": 80} gives 80, while {"a": 101}, {"a":
    // True} or {1: 80} throws.
    for (const auto& [key, value] : dict) {
        if (!py::isinstance<py::str>(key))
            QX_THROW("The key type of ", threshold_key,
                     " should be dict[str, int in [0, 100]] with string keys");
        // bool is refused on its own test since Python's bool also passes PyLong_Check.
        if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
            QX_THROW("The value type of ", threshold_key,
                     " should be dict[str, int in [0, 100]] with integer values");
        const auto percent = value.cast<int64_t>();
        if (percent < 0 || percent > 100)
            QX_THROW("The value type of ", threshold_key, " should be dict[str, int in [0, 100]]");
        thresholds[py::str(key).cast<std::string>()] = static_cast<unsigned int>(percent);
    }
    return thresholds;
}

// A property's value; a value that no conversion takes is named by its property.
qx::Any property_value_from_py(const std::string& key, const py::object& value) {
    // Rethrows the two conversion errors with the key appended, so an int past 64 bits names its
    // property; other exceptions pass unchanged.
    try {
        return any_from_py_object(value);
    } catch (const py::cast_error& error) {
        throw py::cast_error(std::string(error.what()) + " (the value of the property '" + key + "')");
    } catch (const std::overflow_error& error) {
        throw std::overflow_error(std::string(error.what()) + " (the value of the property '" + key + "')");
    }
}

}  // namespace

// Named keys pick their converter first; the threshold and curve table take their special form
// only when given as a dict and otherwise fall through to the general conversion, as do all
// unnamed keys.
qx::AnyMap any_map_from_properties(const std::map<std::string, py::object>& properties) {
    qx::AnyMap result;
    for (const auto& [key, value] : properties) {
        if (key == "CACHE_ENCRYPTION_CALLBACKS")
            result[key] = encryption_callbacks_from_list(value);
        else if (key == "MODEL_PTR")
            result[key] = std::shared_ptr<const qx::Model>(model_from_py_object(value));
        else if (key == threshold_key && py::isinstance<py::dict>(value))
            result[key] = thresholds_from_py_dict(value);
        else if (key == "PERF_CURVE_TABLE" && py::isinstance<py::dict>(value))
            result[key] = value.cast<std::map<std::string, std::map<unsigned int, float>>>();
        else if (is_handle_property(key))
            result[key] = handle_from_py_object(key, value);
        else
            result[key] = property_value_from_py(key, value);
    }
    return result;
}

// A linear scan of the seven handle names, compared as exact text.
bool is_handle_property(const std::string& key) {
    static const std::array<const char*, 7> handle_keys{
        "OCL_CONTEXT", "OCL_QUEUE", "VA_DEVICE", "MEM_HANDLE", "CPU_VA", "OS_HANDLE", "DEV_OBJECT_HANDLE"};
    for (const char* handle_key : handle_keys) {
        if (key == handle_key)
            return true;
    }
    return false;
}

void* handle_from_py_object(const std::string& key, const py::object& handle) {
    const std::string expected =
        "The value of " + key + " property should be an int address, ctypes.c_void_p or None";
    py::object value = handle;
    // A held value is first turned into its Python form; if that fails, the property's own message
    // is thrown instead.
    if (is_instance_of<qx::Any>(value)) {
        try {
            value = py_object_from_any(value.cast<const qx::Any&>());
        } catch (const py::error_already_set&) {
            QX_THROW(expected);
        } catch (const py::type_error&) {
            QX_THROW(expected);
        }
    }
    // c_void_p gives None for a null pointer, so such a value then takes the None branch.
    if (py::isinstance(value, py::module_::import("ctypes").attr("c_void_p")))
        value = value.attr("value");
    if (value.is_none())
        return nullptr;
    // bool is refused before PyNumber_Index, which would accept it.
    QX_ASSERT(!py::isinstance<py::bool_>(value), expected);
    // PyNumber_Index accepts any object with __index__, such as a numpy integer, and returns a new
    // reference that `number` then owns.
    PyObject* index = PyNumber_Index(value.ptr());
    if (!index) {
        PyErr_Clear();
        QX_THROW(expected);
    }
    const auto number = py::reinterpret_steal<py::int_>(index);
    // Negative values, e.g. -1, and values of 2**64 or more set OverflowError and get the range
    // message instead.
    const unsigned long long address = PyLong_AsUnsignedLongLong(number.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        QX_THROW("The value of ", key, " property should be an int address in range [0, ",
                 std::numeric_limits<uint64_t>::max(), "]");
    }
    return reinterpret_cast<void*>(address);
}


namespace {

// A string-to-string callback over a Python callable; callable from any thread.
std::function<std::string(const std::string&)> bytes_callback(const py::object& callable) {
    // The holder keeps the callable and drops it under the GIL from whichever thread releases the
    // last copy of the callback.
    auto holder = make_gil_safe_function_holder(callable.cast<py::function>());
    return [holder](const std::string& input) {
        // The core may call from a thread without the GIL, so it is taken per call; the input goes
        // to Python as bytes.
        py::gil_scoped_acquire gil;
        const py::object result = (*holder)(py::bytes(input));
        // bytearray is converted by hand; other results use the binding library's string
        // conversion.
        if (py::isinstance<py::bytearray>(result))
            return std::string(py::reinterpret_borrow<py::bytearray>(result));
        return result.cast<std::string>();
    };
}

}  // namespace

qx::EncryptionCallbacks encryption_callbacks_from_py(const py::object& encrypt,
                                                     const py::object& decrypt) {
    // A non-callable argument fails here with the binding library's cast error.
    auto encrypt_callback = bytes_callback(encrypt);
    return {std::move(encrypt_callback), bytes_callback(decrypt)};
}

}  // namespace utils
}  // namespace Common
