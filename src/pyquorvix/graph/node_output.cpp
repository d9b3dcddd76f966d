#include "graph/node_output.hpp"

#include <cstdint>
#include <memory>

#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include "core/common.hpp"
#include "graph/descriptor_tensor.hpp"
#include "graph/rt_map.hpp"
#include "quorvix/core/node.hpp"
#include "utils/utils.hpp"

namespace {

template <class NodeType>
using OutputClass = py::class_<qx::Output<NodeType>, std::shared_ptr<qx::Output<NodeType>>>;

// 64-bit FNV-1a of the node's address (least significant byte first), plus the port index: one
// hash for every handle of a port, whatever class it is bound as.
template <class NodeType>
uint64_t port_hash(const qx::Output<NodeType>& self) {
    const auto address = reinterpret_cast<uint64_t>(self.get_node());
    uint64_t hash = 0xcbf29ce484222325ull;
    for (int byte = 0; byte < 8; ++byte) {
        hash ^= (address >> (8 * byte)) & 0xffu;
        hash *= 0x100000001b3ull;
    }
    return hash + self.get_index();
}

// hash() of a port straight from the type slot: result dicts hash their port keys on every
// inference, and the bound __hash__ method costs a method call through the binding each time.
// The value is the one Python derives from __hash__'s int: itself when it fits a Py_hash_t,
// else the int's own hash (its remainder modulo 2**61 - 1).
template <class NodeType>
Py_hash_t port_slot_hash(PyObject* self) {
    // The class's registration is found once, not on every hash.
    static const py::detail::type_info* const info = py::detail::get_type_info(typeid(qx::Output<NodeType>));
    py::detail::type_caster_generic caster(info);
    if (!caster.load(self, false) || !caster.value) {
        PyErr_SetString(PyExc_TypeError, "unhashable port");
        return -1;
    }
    const uint64_t hash = port_hash(*static_cast<const qx::Output<NodeType>*>(caster.value));
    constexpr uint64_t modulus = (uint64_t{1} << 61) - 1;
    return static_cast<Py_hash_t>(hash <= static_cast<uint64_t>(PY_SSIZE_T_MAX) ? hash : hash % modulus);
}

template <class NodeType>
std::string port_repr(const py::object& self) {
    const auto& port = self.cast<const qx::Output<NodeType>&>();
    return "<" + Common::py_class_name(self) + ": names[" + Common::joined_names(port.get_names()) + "]" +
           Common::shape_and_type_text(port.get_partial_shape(), port.get_element_type()) + ">";
}

template <class NodeType>
void add_common_members(OutputClass<NodeType>& output, const std::string& typestring) {
    using Port = qx::Output<NodeType>;

    output.def(py::self < py::self);
    output.def(py::self <= py::self);
    output.def(py::self > py::self);
    output.def(py::self >= py::self);
    output.def(py::self == py::self);
    output.def(py::self != py::self);
    output.def("__hash__", &port_hash<NodeType>);
    reinterpret_cast<PyTypeObject*>(output.ptr())->tp_hash = &port_slot_hash<NodeType>;
    output.def("__copy__", [](const Port& self) { return Port(self); });
    output.def("__deepcopy__", [typestring](const Port&, const py::dict&) {
        throw py::type_error("Cannot deepcopy 'quorvix." + typestring + "Output' object.");
    });

    // A ConstOutput hands out its node as an ordinary Node too.
    output.def(
        "get_node",
        [](const Port& self) { return std::const_pointer_cast<qx::Node>(self.get_node_shared_ptr()); },
        R"(
                Get node referenced by this output handle.

                :return: Node object referenced by this output handle.
                :rtype: quorvix.Node
             )");
    output.def("get_index", &Port::get_index, R"(
                The index of the output referred to by this output handle.

                :return: Index value as integer.
                :rtype: int
             )");
    output.def("get_any_name", &Port::get_any_name, R"(
                One of the tensor names associated with this output.
                Note: first name in lexicographical order.

                :return: Tensor name as string.
                :rtype: str
             )");
    output.def("get_names", &Port::get_names, R"(
                The tensor names associated with this output.

                :return: set of tensor names.
                :rtype: set[str]
             )");
    output.def("get_element_type", Common::copy_result(&Port::get_element_type), R"(
                The element type of the output referred to by this output handle.

                :return: Type of the output.
                :rtype: quorvix.Type
             )");
    output.def("get_shape", Common::copy_result(&Port::get_shape), R"(
                The shape of the output referred to by this output handle.

                :return: Copy of Shape of the output.
                :rtype: quorvix.Shape
             )");
    output.def("get_partial_shape", Common::copy_result(&Port::get_partial_shape), R"(
                The partial shape of the output referred to by this output handle.

                :return: Copy of PartialShape of the output.
                :rtype: quorvix.PartialShape
             )");
    output.def("get_target_inputs", &Port::get_target_inputs, R"(
                A set containing handles for all inputs, targeted by the output,
                referenced by this output handle.

                :return: Set of Inputs.
                :rtype: set[quorvix.Input]
             )");
    // Called through the class with a node; on an instance the instance takes the node's place.
    output.def(
        "_from_node", [](const std::shared_ptr<qx::Node>& node) { return qx::Output<qx::Node>(node); });
    output.def("get_tensor", &Port::get_tensor_ptr, R"(
                A reference to the tensor descriptor for this output.

                :return: Tensor of the output.
                :rtype: quorvix._pyquorvix.DescriptorTensor
             )");
    output.def("__repr__", &port_repr<NodeType>);

    output.def_property_readonly("node", [](const Port& self) {
        return std::const_pointer_cast<qx::Node>(self.get_node_shared_ptr());
    });
    output.def_property_readonly("index", &Port::get_index);
    output.def_property_readonly("any_name", &Port::get_any_name);
    output.def_property_readonly("names", [](const Port& self) { return self.get_names(); });
    // A view of the descriptor's element type. It keeps the descriptor itself alive, which
    // stays valid even when the port comes to show another descriptor.
    output.def_property_readonly("element_type", [](const Port& self) {
        py::object descriptor = py::cast(self.get_tensor_ptr());
        return py::cast(&self.get_element_type(), py::return_value_policy::reference_internal,
                        descriptor);
    });
    output.def_property_readonly("shape", [](const Port& self) { return self.get_shape(); });
    output.def_property_readonly("partial_shape", [](const Port& self) { return self.get_partial_shape(); });
    output.def_property_readonly("target_inputs", &Port::get_target_inputs);
    output.def_property_readonly("tensor", &Port::get_tensor_ptr);
}

void add_editing_members(OutputClass<qx::Node>& output) {
    using Port = qx::Output<qx::Node>;

    // The port's map is found through the handle on each access, so the view follows the port
    // when its node's port list grows, and fails cleanly once the port is dropped.
    auto rt_info = [](const Port& self) {
        return PyRTMap([port = self]() mutable -> qx::AnyMap& { return port.get_rt_info(); });
    };
    output.def("get_rt_info", rt_info, R"(
                Returns RTMap which is a dictionary of user defined runtime info.

                :return: A dictionary of user defined data.
                :rtype: quorvix.RTMap
             )");
    output.def_property_readonly("rt_info", rt_info);
    output.def("set_names", &Port::set_names, py::arg("names"), R"(
                Set tensor names associated with this output.

                :param names: set of tensor names.
                :type names: set[str]
             )");
    output.def("add_names", &Port::add_names, py::arg("names"), R"(
                Add tensor names associated with this output.

                :param names: set of tensor names.
                :type names: set[str]
             )");
    output.def("remove_target_input", &Port::remove_target_input, py::arg("target_input"), R"(
                Removes a target input from the output referenced by this output handle.

                :param target_input: The target input to remove.
                :type target_input: quorvix.Input
             )");
    output.def("replace", &Port::replace, py::arg("replacement"), R"(
                Replace all users of this value with replacement.

                :param replacement: The node that is a replacement.
                :type replacement: quorvix.Output
             )");
    output.def(
        "set_rt_info",
        [](Port& self, const py::object& value, const std::string& key) {
            self.get_rt_info()[key] = Common::utils::any_from_py_object(value);
        },
        R"(
                Add a value to the runtime info.

                :param value: Value for the runtime info.
                :type value: Any
                :param key: String that defines a key in the runtime info dictionary.
                :type key: str
             )");
}

void add_view_members(OutputClass<const qx::Node>& output) {
    auto rt_info = [](const py::object& self) {
        const auto& port = self.cast<const qx::Output<const qx::Node>&>();
        // Writes through the view are deprecated but still reach the port.
        return ConstRTMapView(
            [port]() -> qx::AnyMap& { return const_cast<qx::AnyMap&>(port.get_rt_info()); }, self);
    };
    output.def("get_rt_info", rt_info, R"(
                Returns a view of the RTMap for this output.
                Reads are transparent; writes are deprecated (to be removed in 2027.0).
                Use a non-const output to modify runtime info.

                :return: View of runtime info dictionary.
                :rtype: quorvix.RTMap
             )");
    output.def_property_readonly("rt_info", rt_info);
}

}  // namespace

template <class NodeType>
void regclass_graph_Output(py::module m, std::string typestring) {
    OutputClass<NodeType> output(m, (typestring + "Output").c_str(), py::dynamic_attr());
    output.doc() = "quorvix." + typestring + "Output represents port/node output.";
    add_common_members<NodeType>(output, typestring);
    if constexpr (std::is_const_v<NodeType>)
        add_view_members(output);
    else
        add_editing_members(output);
}

template void regclass_graph_Output<qx::Node>(py::module m, std::string typestring);
template void regclass_graph_Output<const qx::Node>(py::module m, std::string typestring);
