/*
 * Exposes qx::Any to Python as QXAny, converting between the held C++ value and Python objects
 * with any_from_py_object and py_object_from_any. Hashing, length, item reads and get turn the
 * held value into its Python form and call that object's own method. Item assignment changes the
 * Python form and converts it back into the held value. astype and aslist choose a typed read by
 * comparing dtype with the builtin type objects, and throw for anything else.
 */
#include "graph/any.hpp"

#include <memory>

#include <pybind11/stl.h>

#include "utils/utils.hpp"

namespace {

using Common::utils::any_from_py_object;
using Common::utils::py_object_from_any;

// Only the exact built-in type objects select a conversion.
bool is_builtin(const py::object& dtype, const char* name) {
    // Compared by identity, so only the builtin classes themselves match: a subclass, a NumPy type
    // or the string "int" matches nothing and ends in unsupported_dtype.
    return dtype.is(py::module_::import("builtins").attr(name));
}

[[noreturn]] void unsupported_dtype(const py::object& dtype) {
    // Marked noreturn so astype and aslist can end with this call and need no return after it; the
    // message carries str(dtype).
    QX_THROW("Unsupported data type : '", std::string(py::str(dtype)), "' is passed as an argument.");
}

// Each branch reads the held value as one C++ type and wraps it in the matching Python type, e.g.
// astype(float) reads a double and returns a Python float; dict goes through
// rt_info_map_to_py_dict instead.
py::object astype(const qx::Any& self, const py::object& dtype) {
    if (is_builtin(dtype, "bool"))
        return py::bool_(self.read_any_as<bool>());
    if (is_builtin(dtype, "str")) {
        const auto text = self.read_any_as<std::string>();
        // Built from data and size so the Python string keeps the full length even if the text
        // contains zero bytes.
        return py::str(text.data(), text.size());
    }
    if (is_builtin(dtype, "int"))
        return py::int_(self.read_any_as<int64_t>());
    if (is_builtin(dtype, "float"))
        return py::float_(self.read_any_as<double>());
    if (is_builtin(dtype, "dict"))
        return Common::utils::rt_info_map_to_py_dict(self);
    unsupported_dtype(dtype);
}

py::object aslist(const qx::Any& self, const py::object& dtype) {
    // An EmptyList gives [] for any dtype, including the default None.
    if (self.is<Common::utils::EmptyList>())
        return py::list();
    // A held vector of one of these four types is returned as it is and dtype is not looked at, so
    // a held int64 vector still comes back as a list of ints under aslist(str).
    if (self.is<std::vector<double>>() || self.is<std::vector<std::string>>() ||
        self.is<std::vector<bool>>() || self.is<std::vector<int64_t>>())
        return py_object_from_any(self);
    // Only other held types reach the dtype branches; with dtype None none of them matches and the
    // call throws.
    if (is_builtin(dtype, "str"))
        return py::cast(self.read_any_as<std::vector<std::string>>());
    if (is_builtin(dtype, "int"))
        return py::cast(self.read_any_as<std::vector<int64_t>>());
    if (is_builtin(dtype, "float"))
        return py::cast(self.read_any_as<std::vector<double>>());
    if (is_builtin(dtype, "bool"))
        return py::cast(self.read_any_as<std::vector<bool>>());
    unsupported_dtype(dtype);
}

// Item assignment acts on the held value: the Python form is changed and converted back.
void set_item(qx::Any& self, const py::object& key, const py::object& value) {
    // After the round trip the held C++ type is whatever any_from_py_object picks for the changed
    // Python object, not necessarily the type held before.
    py::object form = py_object_from_any(self);
    form.attr("__setitem__")(key, value);
    self = any_from_py_object(form);
}

}  // namespace

void regclass_graph_Any(py::module m) {
    py::class_<qx::Any, std::shared_ptr<qx::Any>> any(m, "QXAny");
    any.doc() =
        "quorvix.QXAny provides object wrapper for Quorvixqx::Any class. It allows to pass "
        "different types of objects into C++ based core of the project.";

    any.def(py::init([](const py::object& value) { return any_from_py_object(value); }));
    any.def("__repr__", [](const qx::Any&) { return std::string("<QXAny class>"); });
    any.def("__hash__",
            [](const qx::Any& self) { return py_object_from_any(self).attr("__hash__")(); });
    any.def("__getitem__", [](const qx::Any& self, const py::object& key) {
        return py_object_from_any(self).attr("__getitem__")(key);
    });
    // Only str and int values are accepted, tried in this order; a value matching neither overload
    // makes pybind11 raise TypeError.
    any.def("__setitem__", [](qx::Any& self, const py::object& key, const std::string& value) {
        set_item(self, key, py::str(value));
    });
    any.def("__setitem__", [](qx::Any& self, const py::object& key, int64_t value) {
        set_item(self, key, py::int_(value));
    });
    any.def("__get__", [](const qx::Any& self) { return py_object_from_any(self); });
    any.def("__set__", [](qx::Any& self, const qx::Any& other) { self = other; });
    any.def("__len__", [](const qx::Any& self) { return py_object_from_any(self).attr("__len__")(); });
    // A QXAny argument uses qx::Any equality directly; any other Python value reaches the second
    // overload and is converted with any_from_py_object before the comparison.
    any.def(
        "__eq__", [](const qx::Any& self, const qx::Any& other) { return self == other; },
        py::is_operator());
    any.def(
        "__eq__",
        [](const qx::Any& self, const py::object& other) { return self == any_from_py_object(other); },
        py::is_operator());
    any.def("astype", &astype, R"(
            Returns runtime attribute casted to defined data type.

            :param dtype: Data type in which runtime attribute will be casted.
            :type dtype: Union[bool, int, str, float, dict]
            :return: A runtime attribute.
            :rtype: Any
        )");
    any.def("aslist", &aslist, py::arg("dtype") = py::none(), R"(
            Returns runtime attribute as a list with specified data type.

            :param dtype: Data type of a list in which runtime attribute will be casted.
            :type dtype: Union[bool, int, str, float]
            :return: A runtime attribute as a list.
            :rtype: Union[list[float], list[int], list[str], list[bool]]
        )");
    any.def("get", [](const qx::Any& self) { return py_object_from_any(self); }, R"(
            :return: Value of this QXAny.
            :rtype: Any
        )");
    any.def("set", [](qx::Any& self, const py::object& value) { self = any_from_py_object(value); },
            R"(
            :param: Value to be set in QXAny.
            :type: Any
        )");
    any.def_property_readonly("value", [](const qx::Any& self) { return py_object_from_any(self); },
                              R"(
            :return: Value of this QXAny.
            :rtype: Any
        )");
}
