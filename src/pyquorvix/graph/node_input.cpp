/*
 * Registers the Python Input class over qx::Input<Node> handles. Most methods forward straight to
 * the port. Element type, shape and partial shape pass through Common::copy_result. Runtime info
 * is offered both as the get_rt_info method and as the rt_info property, which share one lambda.
 * set_rt_info converts a Python value into the port's map under a given key.
 */
#include "graph/node_input.hpp"

#include <memory>

#include <pybind11/stl.h>

#include "core/common.hpp"
#include "graph/descriptor_tensor.hpp"
#include "graph/rt_map.hpp"
#include "quorvix/core/node.hpp"
#include "utils/utils.hpp"

// An Input holds its node (the core's handle shares ownership), so it stays usable after every
// other owner of the node is gone.
void regclass_graph_Input(py::module m) {
    using Port = qx::Input<qx::Node>;
    // The shared_ptr holder lets instances be shared with other bindings. py::dynamic_attr lets
    // Python code attach its own attributes to an instance.
    py::class_<Port, std::shared_ptr<Port>> input(m, "Input", py::dynamic_attr());
    input.doc() = "quorvix.Input wraps qx::Input<Node>";

    // The port's map is found through the handle on each access: the node's input list may grow
    // or shrink while the view lives.
    auto rt_info = [](const Port& self) {
        // The lambda keeps a copy of the handle, so the view does not depend on the Python
        // argument. It is mutable because a by-value capture is otherwise const, and get_rt_info
        // must return a non-const map here.
        return PyRTMap([port = self]() mutable -> qx::AnyMap& { return port.get_rt_info(); });
    };

    // Returns the node as a shared_ptr, so the Python object shares ownership of the node.
    input.def("get_node", [](const Port& self) { return self.get_node_shared_ptr(); }, R"(
                Get node referenced by this input handle.

                :return: Node object referenced by this input handle.
                :rtype: quorvix.Node
             )");
    input.def("get_index", &Port::get_index, R"(
                The index of the input referred to by this input handle.

                :return: Index value as integer.
                :rtype: int
             )");
    input.def("get_element_type", Common::copy_result(&Port::get_element_type), R"(
                The element type of the input referred to by this input handle.

                :return: Type of the input.
                :rtype: quorvix.Type
             )");
    input.def("get_shape", Common::copy_result(&Port::get_shape), R"(
                The shape of the input referred to by this input handle.

                :return: Shape of the input.
                :rtype: quorvix.Shape
             )");
    input.def("get_partial_shape", Common::copy_result(&Port::get_partial_shape), R"(
                The partial shape of the input referred to by this input handle.

                :return: PartialShape of the input.
                :rtype: quorvix.PartialShape
             )");
    input.def("get_source_output", &Port::get_source_output, R"(
                A handle to the output that is connected to this input.

                :return: Output that is connected to the input.
                :rtype: quorvix.Output
             )");
    input.def("get_tensor", &Port::get_tensor_ptr, R"(
                A reference to the tensor descriptor for this input.

                :return: Tensor of the input.
                :rtype: quorvix._pyquorvix.DescriptorTensor
             )");
    input.def("get_rt_info", rt_info, R"(
                Returns RTMap which is a dictionary of user defined runtime info.

                :return: A dictionary of user defined data.
                :rtype: quorvix.RTMap
             )");
    input.def(
        "set_rt_info",
        [](Port& self, const py::object& value, const std::string& key) {
            // operator[] inserts the key if it is absent, or else overwrites its value. Note that
            // value comes before key in the Python signature.
            self.get_rt_info()[key] = Common::utils::any_from_py_object(value);
        },
        R"(
                Add a value to the runtime info.

                :param value: Value for the runtime info.
                :type value: Any
                :param key: String that defines a key in the runtime info dictionary.
                :type key: str
             )");
    // The named argument lets Python pass the new output by keyword.
    input.def("replace_source_output", &Port::replace_source_output, py::arg("new_source_output"), R"(
                Replaces the source output of this input.

                :param new_source_output: A handle for the output that will replace this input's source.
                :type new_source_output: quorvix.Output
             )");
    // Uses the same lambda as get_rt_info, so the property and the method give equivalent views.
    input.def_property_readonly("rt_info", rt_info);
    // It takes a py::object rather than the port so that py_class_name can read the instance's
    // actual Python class, such as a subclass. It then casts the object to the port to read its
    // shape and type.
    input.def("__repr__", [](const py::object& self) {
        const auto& port = self.cast<const Port&>();
        return "<" + Common::py_class_name(self) + ":" +
               Common::shape_and_type_text(port.get_partial_shape(), port.get_element_type()) + ">";
    });
}
