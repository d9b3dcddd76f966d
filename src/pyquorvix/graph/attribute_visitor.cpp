// AttributeVisitor: lets Python code (a custom operation's visit_attributes) present a dict of
// attribute values to a visitor and take back what the visitor leaves in them.

#include "graph/attribute_visitor.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "core/common.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/model.hpp"
#include "utils/utils.hpp"

namespace {

// Visits `value` as a T under `name` and returns what the visitor left in it.
template <class T>
T visit_as(qx::AttributeVisitor& visitor, const std::string& name, T value) {
    // on_attribute gets value by non-const reference, so the visitor may read it or replace it;
    // returning the local copy carries any replacement back to the caller.
    visitor.on_attribute(name, value);
    return value;
}

py::object visit_list(qx::AttributeVisitor& visitor, const std::string& name, const py::list& _list) {
    // An empty list gives no element from which to choose a C++ vector type, so it is rejected
    // before the switch.
    QX_ASSERT(!_list.empty(), "Attributes list is empty.");
    const py::list& list = _list;
    // The kinds used here are 1 for strings, 2 for ints and 3 for floats; any other result falls
    // through to the type_error naming the type of the first element.
    switch (Common::utils::list_element_kind(list)) {
    case 1:
        return py::cast(visit_as(visitor, name, list.cast<std::vector<std::string>>()));
    case 2:
        return py::cast(visit_as(visitor, name, list.cast<std::vector<int64_t>>()));
    case 3:
        return py::cast(visit_as(visitor, name, list.cast<std::vector<double>>()));
    }
    throw py::type_error("Unsupported attribute type in provided list: " + Common::type_text(list[0]));
}

// The value after its visit, converted back to Python; first matching kind wins.
py::object visit_value(qx::AttributeVisitor& visitor,
                       const std::string& name,
                       const py::object& value,
                       const py::object& numpy_float32,
                       const py::object& package_model) {
    using Common::utils::is_instance_of;
    // bool is tested before int because Python bool is a subclass of int; otherwise True would be
    // visited as the integer 1.
    if (PyBool_Check(value.ptr()))
        return py::cast(visit_as(visitor, name, value.cast<bool>()));
    if (py::isinstance<py::str>(value))
        return py::cast(visit_as(visitor, name, value.cast<std::string>()));
    if (py::isinstance<py::int_>(value))
        return py::cast(visit_as(visitor, name, value.cast<int64_t>()));
    if (py::isinstance<py::float_>(value))
        return py::cast(visit_as(visitor, name, value.cast<double>()));
    // A numpy.float32 scalar is visited as a C++ float but comes back as a plain Python float.
    if (py::isinstance(value, numpy_float32))
        return py::float_(visit_as(visitor, name, value.cast<float>()));
    if (is_instance_of<qx::Model>(value))
        return py::cast(visit_as(visitor, name, value.cast<std::shared_ptr<qx::Model>>()));
    // The Python-level quorvix.Model keeps the bound model in the name-mangled attribute
    // _Model__model, which is unwrapped here; the value put back is the bound model, not the
    // wrapper.
    if (py::isinstance(value, package_model))
        return py::cast(visit_as(visitor, name, value.attr("_Model__model").cast<std::shared_ptr<qx::Model>>()));
    if (is_instance_of<qx::Dimension>(value))
        return py::cast(visit_as(visitor, name, value.cast<qx::Dimension>()));
    if (is_instance_of<qx::PartialShape>(value))
        return py::cast(visit_as(visitor, name, value.cast<qx::PartialShape>()));
    if (py::isinstance<py::array>(value)) {
        // Only float32 arrays are accepted; the array is visited as a vector<float> and put back
        // as a Python list.
        if (!py::isinstance<py::array_t<float>>(value))
            throw py::type_error("Unsupported NumPy array dtype: " +
                                 std::string(py::str(value.attr("dtype"))));
        return py::cast(visit_as(visitor, name, value.cast<std::vector<float>>()));
    }
    if (py::isinstance<py::list>(value))
        return visit_list(visitor, name, value);
    throw py::type_error("Unsupported attribute type: " + Common::type_text(value));
}

void on_attributes(qx::AttributeVisitor& visitor, const py::dict& attributes) {
    const py::object numpy_float32 = py::module_::import("numpy").attr("float32");
    // Both lookups happen once per call instead of once per attribute.
    const py::object package_model = py::module_::import("quorvix").attr("Model");
    // Replacing the values of existing keys is safe while the dict is walked.
    for (const auto& [key, value] : attributes) {
        // Keys must convert to str; any other key raises a cast error midway, leaving the values
        // already visited replaced.
        const auto name = key.cast<std::string>();
        attributes[key] = visit_value(visitor, name, py::reinterpret_borrow<py::object>(value),
                                      numpy_float32, package_model);
    }
}

}  // namespace

void regclass_graph_AttributeVisitor(py::module m) {
    py::class_<qx::AttributeVisitor, std::shared_ptr<qx::AttributeVisitor>> visitor(m, "AttributeVisitor");
    visitor.def("on_attributes", &on_attributes);
}
