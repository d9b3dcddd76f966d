// NodeContext: the Python view of the context a front end hands to a conversion function, and
// _IDecoder, the base class of decoders written in Python. Attribute and constant values become
// Python objects through one table of held types (node_value_to_py); an optional `dtype` callable
// is applied to each value.
#include "quorvix/frontend/node_context.hpp"

#include <pybind11/stl.h>

#include "frontend/frontend_classes.hpp"
#include "quorvix/base/element_type.hpp"
#include "quorvix/base/partial_shape.hpp"
#include "quorvix/frontend/decoder.hpp"

namespace {

using qx::frontend::NodeContext;

// A value as its Python object, passed through `dtype` when one is given.
py::object apply_dtype(py::object value, const py::object& dtype) {
    return dtype.is_none() ? value : dtype(value);
}

template <class T>
py::object item_to_py(const T& item) {
    if constexpr (std::is_same_v<T, std::string>)
        return py::str(item.data(), item.size());
    else
        return py::cast(item);
}

// The first of Ts that the value holds, then the first vector of them, as Python objects; false
// when the value holds none of them.
template <class... Ts>
bool convert_first(const qx::Any& value, const py::object& dtype, py::object& result) {
    auto scalar = [&]<class T>(T*) {
        result = apply_dtype(item_to_py(value.read_any_as<T>()), dtype);
        return true;
    };
    auto vector = [&]<class T>(T*) {
        py::list items;
        for (const auto& item : value.read_any_as<std::vector<T>>())
            items.append(apply_dtype(item_to_py(T(item)), dtype));
        result = items;
        return true;
    };
    return ((qx::any_holds<Ts>(value) && scalar(static_cast<Ts*>(nullptr))) || ...) ||
           ((qx::any_holds<std::vector<Ts>>(value) && vector(static_cast<Ts*>(nullptr))) || ...);
}

// None for an empty value or a type outside the table.
py::object node_value_to_py(const qx::Any& value, const py::object& dtype) {
    py::object result = py::none();
    if (!value.empty())
        convert_first<int, int64_t, bool, std::string, float, double, qx::element::Type, qx::PartialShape>(value, dtype,
                                                                                                         result);
    return result;
}

// The converted value unless it is None, else the default unless that is None, else GeneralFailure.
py::object converted_or_default(py::object converted, const py::object& default_value, const std::string& failure) {
    if (!converted.is_none())
        return converted;
    if (!default_value.is_none())
        return default_value;
    qx::frontend::GeneralFailure::create(__FILE__, __LINE__, "false", failure);
}

py::object get_attribute(const NodeContext& self,
                         const py::object& module,
                         const std::string& name,
                         const py::object& default_value,
                         const py::object& dtype) {
    const qx::Any value = self.get_raw_attribute(name);
    const py::object type_class = module.attr("Type");
    if (dtype.is(type_class) && !value.empty()) {
        if (qx::any_holds<int32_t>(value) || qx::any_holds<int64_t>(value))
            return py::cast(self.get_attribute<qx::element::Type>(name));
        if (qx::any_holds<std::vector<int32_t>>(value) || qx::any_holds<std::vector<int64_t>>(value))
            return py::cast(self.get_attribute<std::vector<qx::element::Type>>(name));
    }
    return converted_or_default(node_value_to_py(value, dtype), default_value,
                                "Attribute " + name + " can't be converted to defined types.");
}

py::object get_values_from_const_input(const NodeContext& self,
                                       int idx,
                                       const py::object& default_value,
                                       const py::object& dtype) {
    const qx::Any value = self.get_values_from_const_input(idx);
    if (value.empty())
        return py::none();
    return converted_or_default(node_value_to_py(value, dtype), default_value,
                                "Const input with index " + std::to_string(idx) +
                                    " can't be converted to defined types.");
}

// Decoders written in Python derive from _IDecoder through the framework modules' own classes.
class PyIDecoder : public qx::frontend::IDecoder {};

}  // namespace

void regclass_frontend_NodeContext(py::module m) {
    py::class_<NodeContext, std::shared_ptr<NodeContext>> cls(m, "NodeContext", py::dynamic_attr());
    const py::object module = m;
    cls.def(
        "get_attribute",
        [module](const NodeContext& self, const std::string& name, const py::object& default_value,
                 const py::object& dtype) { return get_attribute(self, module, name, default_value, dtype); },
        py::arg("name"), py::arg("default_value") = py::none(), py::arg("dtype") = py::none());
    cls.def("get_input", [](const NodeContext& self, int idx) { return self.get_input(idx); });
    cls.def("get_input", [](const NodeContext& self, const std::string& name) { return self.get_input(name); });
    cls.def("get_input",
            [](const NodeContext& self, const std::string& name, int idx) { return self.get_input(name, idx); });
    cls.def("get_values_from_const_input", &get_values_from_const_input, py::arg("idx"),
            py::arg("default_value") = py::none(), py::arg("dtype") = py::none());
    cls.def("get_input_size", [](const NodeContext& self) { return self.get_input_size(); });
    cls.def("get_input_size",
            [](const NodeContext& self, const std::string& name) { return self.get_input_size(name); });
    cls.def("get_op_type", [](const NodeContext& self, const std::string&) { return self.get_op_type(); });
    cls.def("has_attribute", &NodeContext::has_attribute);
}

void regclass_frontend_IDecoder(py::module m) {
    py::class_<qx::frontend::IDecoder, PyIDecoder, std::shared_ptr<qx::frontend::IDecoder>>(m, "_IDecoder");
}
