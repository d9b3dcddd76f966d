// NodeFactory: creates any operation of an opset by its type name, wires its inputs and sets its
// attributes from a dict. Keeps the GIL throughout.

#include "graph/node_factory.hpp"

#include <locale>
#include <mutex>

#include <pybind11/stl.h>

#include "core/common.hpp"
#include "utils/dict_attribute_visitor.hpp"
#include "quorvix/core/except.hpp"
#include "quorvix/core/node.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/op/constant.hpp"

namespace {

class NodeFactory {
public:
    explicit NodeFactory(const qx::OpSet& opset) : m_opset(opset) {}

    static const qx::OpSet& get_opset_by_name(const std::string& name) {
        const auto& s_opsets = qx::get_available_opsets();
        std::string lower = name;
        std::use_facet<std::ctype<char>>(std::locale()).tolower(lower.data(), lower.data() + lower.size());
        const auto it = s_opsets.find(lower);
        QX_ASSERT(it != s_opsets.end(), "Unsupported opset version requested.");
        return it->second();
    }

    std::shared_ptr<qx::Node> create(const std::string& type_name,
                                     const qx::OutputVector& arguments,
                                     const py::dict& attributes) {
#ifdef Py_GIL_DISABLED
        // The GIL serialises the use of the variable map elsewhere.
        std::lock_guard<std::mutex> lock(m_mutex);
#endif
        // Operation extensions are consulted here first once the factory can hold them.
        std::shared_ptr<qx::Node> op_node = m_opset.create(type_name);
        QX_ASSERT(op_node != nullptr, "Couldn't create operation: ", type_name);
        // Constants carry their values as data, which an attribute dict cannot give.
        QX_ASSERT(!qx::op::util::is_constant(op_node), "Currently NodeFactory doesn't support Constant operation: ", type_name);
        Common::util::DictAttributeDeserializer visitor(attributes, m_variables);
        op_node->set_arguments(arguments);
        op_node->visit_attributes(visitor);
        op_node->constructor_validate_and_infer_types();
        return op_node;
    }

    // The operation as the opset makes it: no inputs, default attributes, not validated.
    std::shared_ptr<qx::Node> create(const std::string& type_name) {
        std::shared_ptr<qx::Node> op_node = m_opset.create(type_name);
        QX_ASSERT(op_node != nullptr, "Couldn't create operation: ", type_name);
        QX_ASSERT(!qx::op::util::is_constant(op_node), "Currently NodeFactory doesn't support Constant node: ", type_name);
        return op_node;
    }

private:
    const qx::OpSet& m_opset;
    // Shared by every operation this factory creates, so one variable id names one variable.
    Common::util::VariableMap m_variables;
#ifdef Py_GIL_DISABLED
    std::mutex m_mutex;
#endif
};

}  // namespace

void regclass_graph_NodeFactory(py::module m) {
    py::class_<NodeFactory> factory(m, "NodeFactory");
    factory.doc() = "NodeFactory creates Meshtra nodes";

    factory.def(py::init([] { return std::make_unique<NodeFactory>(qx::get_opset13()); }));
    factory.def(py::init([](const std::string& opset_name) {
        return std::make_unique<NodeFactory>(NodeFactory::get_opset_by_name(opset_name));
    }));

    factory.def("create", [](NodeFactory& self, const std::string& name) { return self.create(name); });
    factory.def("create", [](NodeFactory& self, const std::string& name, const qx::OutputVector& arguments,
                             const py::dict& attributes) { return self.create(name, arguments, attributes); });

    factory.def("__repr__", [](const py::object& self) { return "<" + Common::py_class_name(self) + ">"; });
}
