/*
 * Exposes qx::descriptor::Tensor to Python as DescriptorTensor, mostly by forwarding to its
 * methods. Shape, partial shape and element type come two ways: get_ methods wrapped by
 * Common::copy_result, and read-only properties that return references into the descriptor.
 * Runtime information goes through Common::owned_rt_map with a getter that holds the descriptor's
 * shared pointer. The repr is assembled from the two Common text helpers defined here.
 */
#include "graph/descriptor_tensor.hpp"

#include <memory>
#include <sstream>

#include <pybind11/stl.h>

#include "core/common.hpp"
#include "graph/rt_map.hpp"
#include "quorvix/base/symbol.hpp"
#include "quorvix/base/tensor.hpp"

namespace Common {

// Relies on the stream operators of PartialShape and element::Type; the leading space lets the
// text follow the closing bracket of the names directly in a repr.
std::string shape_and_type_text(const qx::PartialShape& shape, const qx::element::Type& type) {
    std::ostringstream text;
    text << " shape" << shape << " type: " << type;
    return text.str();
}

// The separator goes in only once text is non-empty, so two names a and b give "a, b" in iteration
// order, one name gives just that name, and an empty set gives an empty string.
std::string joined_names(const qx::TensorNames& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ", ") + name;
    return text;
}

}  // namespace Common

void regclass_graph_descriptor_Tensor(py::module m) {
    using Descriptor = qx::descriptor::Tensor;
    using DescriptorPtr = std::shared_ptr<Descriptor>;
    py::class_<Descriptor, DescriptorPtr> tensor(m, "DescriptorTensor");
    tensor.doc() = "quorvix.descriptor.Tensor wraps qx::descriptor::Tensor";

    // Graph objects hand descriptors out with shared ownership, so a descriptor a port stops
    // using (a Result reconnected) stays valid for whoever still holds it. The runtime
    // information is the descriptor's own map, reached through that ownership.
    auto rt_info = [](const DescriptorPtr& self) {
        // The getter lambda copies the shared pointer, so the map object keeps the descriptor
        // alive and reaches the map through it instead of holding a bare reference.
        return Common::owned_rt_map([self]() -> qx::AnyMap& { return self->get_rt_info(); });
    };

    // Unlike the shape property below, this getter is passed through Common::copy_result instead
    // of returning the descriptor's reference.
    tensor.def("get_shape", Common::copy_result(&Descriptor::get_shape), R"(
                Returns the shape description.

                :return: The static shape.
                :rtype: quorvix.Shape
             )");
    tensor.def("get_rt_info", rt_info, R"(
                Returns RTMap which is a dictionary of user defined runtime info.

                :return: A dictionary of user defined data.
                :rtype: quorvix.RTMap
             )");
    tensor.def("get_partial_shape", Common::copy_result(&Descriptor::get_partial_shape), R"(
                Gets the partial shape description of the tensor.

                :return: PartialShape description.
                :rtype: quorvix.PartialShape
             )");
    tensor.def("get_element_type", Common::copy_result(&Descriptor::get_element_type), R"(
                Gets the element type description of the tensor.

                :return: Type description.
                :rtype: quorvix.Type
             )");
    // Names travel as a Python set through the pybind11 STL casters included above.
    tensor.def("get_names", &Descriptor::get_names, R"(
                Gets names of the tensor.

                :return: Set of tensor names.
                :rtype: set[str]
             )");
    tensor.def("set_names", &Descriptor::set_names, py::arg("names"), R"(
                Sets names of the tensor.

                :param names: Set of tensor names.
                :type names: set[str]
             )");
    tensor.def("add_names", &Descriptor::add_names, py::arg("names"), R"(
                Adds names of the tensor.

                :param names: Add names to the tensor.
                :type names: set[str]
             )");
    tensor.def("get_any_name", &Descriptor::get_any_name, R"(
                Returns any of the tensor names.

                :return: Any name.
                :rtype: str
             )");
    // The bound values go through small lambdas that forward a qx::Tensor to or from the
    // descriptor's getters and setters, with the Python argument names lower_bound and
    // upper_bound.
    tensor.def(
        "get_lower_value", [](const Descriptor& self) { return self.get_lower_value(); }, R"(
                Gets the lower value of the tensor.

                :return: Lower value.
                :rtype: quorvix.Tensor
             )");
    tensor.def(
        "set_lower_value", [](Descriptor& self, const qx::Tensor& value) { self.set_lower_value(value); },
        py::arg("lower_bound"), R"(
                Sets the lower value of the tensor.

                :param lower_bound: The new lower value.
                :type lower_bound: quorvix.Tensor
             )");
    tensor.def(
        "get_upper_value", [](const Descriptor& self) { return self.get_upper_value(); }, R"(
                Gets the upper value of the tensor.

                :return: Upper value.
                :rtype: quorvix.Tensor
             )");
    tensor.def(
        "set_upper_value", [](Descriptor& self, const qx::Tensor& value) { self.set_upper_value(value); },
        py::arg("upper_bound"), R"(
                Sets the upper value of the tensor.

                :param upper_bound: The new upper value.
                :type upper_bound: quorvix.Tensor
             )");
    // Symbols travel as a list with one entry per element; per the docstring, None marks an
    // element whose symbol is unknown.
    tensor.def("get_value_symbol", &Descriptor::get_value_symbol, R"(
                Gets the value symbols of the tensor.

                :return: One Symbol per element, None where unknown.
                :rtype: list[Optional[quorvix.Symbol]]
             )");
    tensor.def("set_value_symbol", &Descriptor::set_value_symbol, py::arg("value_symbol"), R"(
                Sets the value symbols of the tensor.

                :param value_symbol: One Symbol per element.
                :type value_symbol: list[quorvix.Symbol]
             )");

    // Views: they refer to the descriptor's own values and keep this object alive.
    tensor.def_property_readonly("shape", [](const Descriptor& self) -> const qx::Shape& {
        return self.get_shape();
    });
    tensor.def_property_readonly("rt_info", rt_info);
    tensor.def_property_readonly("size", &Descriptor::size);
    tensor.def_property_readonly("partial_shape", [](const Descriptor& self) -> const qx::PartialShape& {
        return self.get_partial_shape();
    });
    tensor.def_property_readonly("element_type",
                                 [](const Descriptor& self) -> const qx::element::Type& {
                                     return self.get_element_type();
                                 });
    tensor.def_property_readonly("any_name", &Descriptor::get_any_name);
    // names is a writable property built on the same get_names and set_names pair as the methods
    // above.
    tensor.def_property("names", &Descriptor::get_names, &Descriptor::set_names);

    // Produces text of the form <ClassName: names[n1, n2] shape<partial shape> type: <element
    // type>>, taking the class name from the Python object so that subclasses show their own.
    tensor.def("__repr__", [](const py::object& self) {
        const auto& descriptor = self.cast<const Descriptor&>();
        return "<" + Common::py_class_name(self) + ": names[" + Common::joined_names(descriptor.get_names()) +
               "]" + Common::shape_and_type_text(descriptor.get_partial_shape(), descriptor.get_element_type()) +
               ">";
    });
}
