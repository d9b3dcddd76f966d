// NodeFactory: creates any operation of an opset by its type name, wires its inputs and sets its
// attributes from a dict. Operation extensions added to the factory (objects, lists of them, or
// the extension library at a path) build the types they provide, before the opset. Keeps the
// GIL throughout.

#include "graph/node_factory.hpp"

#include <locale>
#include <map>
#include <mutex>

#include <pybind11/stl.h>

#include "core/common.hpp"
#include "utils/dict_attribute_visitor.hpp"
#include "utils/utils.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/extension_library.hpp"
#include "quorvix/core/op_extension.hpp"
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
        if (const auto it = m_opset_so_extensions.find(type_name); it != m_opset_so_extensions.end())
            return create_by_extension(type_name, it->second, arguments, attributes);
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
        const auto ext_it = m_opset_so_extensions.find(type_name);
        QX_ASSERT(ext_it == m_opset_so_extensions.end(), "Couldn't create operation of type ", type_name,
                  " from an extension library as no inputs were provided. Currently NodeFactory doesn't support ",
                  "operations without inputs. Provide at least one input.");
        std::shared_ptr<qx::Node> op_node = m_opset.create(type_name);
        QX_ASSERT(op_node != nullptr, "Couldn't create operation: ", type_name);
        QX_ASSERT(!qx::op::util::is_constant(op_node), "Currently NodeFactory doesn't support Constant node: ", type_name);
        return op_node;
    }

    // Registers an operation extension under its type name (a later one of a name replaces the
    // earlier); other extensions are skipped.
    void add_extension(const std::shared_ptr<qx::Extension>& extension) {
        std::shared_ptr<qx::detail::SOExtension> so_extension;
        const auto op_extension = qx::detail::as_op_extension(extension, &so_extension);
        if (!op_extension)
            return;
        // An extension made in this process gets a wrapper without a library, so every entry
        // reaches its extension the same way.
        if (!so_extension)
            so_extension = std::make_shared<qx::detail::SOExtension>(extension, nullptr);
        m_opset_so_extensions[op_extension->get_type_info().name] = so_extension;
    }

    void add_extension(const std::vector<std::shared_ptr<qx::Extension>>& extensions) {
        for (const auto& extension : extensions)
            add_extension(extension);
    }

    void add_extension(const std::filesystem::path& library_path) {
        add_extension(qx::library::load_extensions(library_path));
    }

private:
    std::shared_ptr<qx::Node> create_by_extension(const std::string& type_name,
                                                  const std::shared_ptr<qx::detail::SOExtension>& so_extension,
                                                  const qx::OutputVector& arguments,
                                                  const py::dict& attributes) {
        const auto op_extension = std::dynamic_pointer_cast<qx::BaseOpExtension>(so_extension->extension());
        QX_ASSERT(op_extension);
        Common::util::DictAttributeDeserializer visitor(attributes, m_variables);
        const qx::OutputVector outputs = qx::detail::create_extension_outputs(so_extension, arguments, visitor);
        QX_ASSERT(outputs.size() > 0, "Failed to create extension operation with type: ", type_name,
                  " because it doesn't contain output ports. Operation should has at least one output port.");
        return outputs[0].get_node_shared_ptr();
    }

    const qx::OpSet& m_opset;
    // Keyed by the type name each extension provides; each entry keeps its library loaded.
    std::map<std::string, std::shared_ptr<qx::detail::SOExtension>> m_opset_so_extensions;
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

    factory.def("add_extension", [](NodeFactory& self, const std::shared_ptr<qx::Extension>& extension) {
        self.add_extension(extension);
    });
    factory.def("add_extension", [](NodeFactory& self, const std::vector<std::shared_ptr<qx::Extension>>& extensions) {
        self.add_extension(extensions);
    });
    factory.def("add_extension", [](NodeFactory& self, const py::object& library_path) {
        self.add_extension(Common::utils::fs_path_from_py_object(library_path));
    });

    factory.def("__repr__", [](const py::object& self) { return "<" + Common::py_class_name(self) + ">"; });
}
