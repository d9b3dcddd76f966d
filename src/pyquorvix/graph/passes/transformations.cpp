// The ready-made transformations of the core: Serialize (with the Version enum),
// ConstantFolding, VisualizeTree, MakeStateful, LowLatency2 and ConvertFP32ToFP16. Each is held
// by a shared pointer to its core pass, so a Manager shares it.

#include <optional>

#include <pybind11/stl.h>

#include "core/common.hpp"
#include "graph/passes/passes.hpp"
#include "quorvix/core/node.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/result.hpp"
#include "quorvix/pass/constant_folding.hpp"
#include "quorvix/pass/convert_fp32_to_fp16.hpp"
#include "quorvix/pass/low_latency.hpp"
#include "quorvix/pass/make_stateful.hpp"
#include "quorvix/pass/serialize.hpp"
#include "quorvix/pass/visualize_tree.hpp"
#include "utils/utils.hpp"

namespace {

using namespace qx::pass;

// Registers a pass with both ModelPass and PassBase as bases. Both must already be registered,
// which the module function does before calling this.
template <class Pass>
py::class_<Pass, std::shared_ptr<Pass>, ModelPass, PassBase> transformation_class(py::module_ m, const char* name) {
    py::class_<Pass, std::shared_ptr<Pass>, ModelPass, PassBase> cls(m, name);
    cls.doc() = std::string("quorvix.passes.") + name + " transformation";
    return cls;
}

template <class Cls>
void def_repr(Cls& cls) {
    cls.def("__repr__", [](const py::object& self) { return Common::class_name_repr(self); });
}

// A str is parsed by ir_version_from_string, and a Version enum value is used as it is. Any other
// object, including the None default, gives UNSPECIFIED.
Serialize::Version version_from_py_object(const py::object& version) {
    if (py::isinstance<py::str>(version))
        return Common::ir_version_from_string(version.cast<std::string>());
    if (py::isinstance<Serialize::Version>(version))
        return version.cast<Serialize::Version>();
    return Serialize::Version::UNSPECIFIED;
}

// The node modifier in Python: called with the GIL taken, on the node's own Python object
// (the shared node, never a copy).
VisualizeTree::NodeModifiers node_modifiers_from_py(const std::optional<py::function>& nm) {
    // With no Python modifier, the empty function object is passed to VisualizeTree.
    if (!nm)
        return {};
    std::shared_ptr<py::function> callable = Common::utils::make_gil_safe_function_holder(py::function(*nm));
    // Each attribute string is appended to a new Python list of str before the callable runs, and
    // the callable's return value is ignored.
    return [callable](const qx::Node& node, std::vector<std::string>& attributes) {
        py::gil_scoped_acquire gil;
        // shared_from_this needs a non-const node already owned by a shared_ptr, hence the
        // const_cast.
        py::object py_node = py::cast(const_cast<qx::Node&>(node).shared_from_this());
        py::list py_attributes;
        for (const auto& attribute : attributes)
            py_attributes.append(py::str(attribute));
        (*callable)(py_node, py_attributes);
    };
}

void register_serialize(py::module_ m) {
    auto cls = transformation_class<Serialize>(m, "Serialize");
    // Both paths go through the same utility, which accepts the str, bytes or Path forms named in
    // the doc.
    cls.def(py::init([](const py::object& path_to_xml, const py::object& path_to_bin, const py::object& version) {
                auto xml = Common::utils::fs_path_from_py_object(path_to_xml);
                auto bin = Common::utils::fs_path_from_py_object(path_to_bin);
                return std::make_shared<Serialize>(xml, bin, version_from_py_object(version));
            }),
            py::arg("path_to_xml"), py::arg("path_to_bin"), py::arg("version") = py::none(),
            R"(
            Create Serialize pass which is used for Model to IR serialization.

            :param path_to_xml: Path where *.xml file will be saved.
            :type path_to_xml: Union[str, bytes, pathlib.Path]

            :param path_to_bin: Path where *.bin file will be saved.
            :type path_to_bin: Union[str, bytes, pathlib.Path]

            :param version: Optional serialized IR version.
            :type version: Union[str, quorvix.passes.Version]
            )");
    def_repr(cls);
}

void register_visualize_tree(py::module_ m) {
    auto cls = transformation_class<VisualizeTree>(m, "VisualizeTree");
    // dot_only uses noconvert, so only a real bool is accepted, not 0 or 1. nm defaults to None,
    // which means no modifier.
    cls.def(py::init([](const py::object& file_name, const std::optional<py::function>& nm, bool dot_only) {
                return std::make_shared<VisualizeTree>(Common::utils::fs_path_from_py_object(file_name),
                                                       node_modifiers_from_py(nm), dot_only);
            }),
            py::arg("file_name"), py::arg("nm") = py::none(), py::arg("dot_only").noconvert() = false,
            R"(
            Create VisualizeTree pass which is used for Model to dot serialization.

            :param file_name: Path where serialized model will be saved. For example: /tmp/out.svg
            :type file_name: Union[str, bytes, pathlib.Path]

            :param nm: Node modifier function.
            :type nm: function

            :param dot_only: Enable only dot file generation.
            :type dot_only: bool
            )");
    def_repr(cls);
}

void register_make_stateful(py::module_ m) {
    auto cls = transformation_class<MakeStateful>(m, "MakeStateful");
    // There are two constructors: a list of (Parameter, Result) pairs, or a dict mapping Parameter
    // names to Result names. The argument's type decides which one pybind11 picks.
    cls.def(py::init<MakeStateful::ParamResPairs>(), py::arg("pairs_to_replace"),
            R"(
            The transformation replaces the provided pairs Parameter and Result with ReadValue and Assign pair.

            :param pairs_to_replace: a list of tuples of Parameter and Result operations.
            :type pairs_to_replace: List[Tuple[quorvix.op.Parameter, quorvix.op.Result]]
            )");
    cls.def(py::init<std::map<std::string, std::string>>(), py::arg("pairs_to_replace"),
            R"(
            The transformation replaces the provided pairs Parameter and Result with ReadValue and Assign pair.

            :param pairs_to_replace: a dictionary of names of the provided Parameter and Result operations.
            :type pairs_to_replace: Dict[str, str]
            )");
    def_repr(cls);
}

}  // namespace

void regclass_passes_transformations(py::module_ m) {
    // py::arithmetic allows integer operations on the values. isinstance checks in
    // version_from_py_object rely on this registered enum type.
    py::enum_<Serialize::Version>(m, "Version", py::arithmetic())
        .value("UNSPECIFIED", Serialize::Version::UNSPECIFIED)
        .value("IR_V10", Serialize::Version::IR_V10)
        .value("IR_V11", Serialize::Version::IR_V11);

    register_serialize(m);

    auto constant_folding = transformation_class<ConstantFolding>(m, "ConstantFolding");
    // ConstantFolding takes no arguments.
    constant_folding.def(py::init<>());
    def_repr(constant_folding);

    register_visualize_tree(m);
    register_make_stateful(m);

    auto low_latency = transformation_class<LowLatency2>(m, "LowLatency2");
    // noconvert accepts only a real bool; the default is true.
    low_latency.def(py::init<bool>(), py::arg("use_const_initializer").noconvert() = true,
                    R"(
            Create LowLatency2 pass which is used for changing the structure of the model,
            which contains TensorIterator/Loop operations.
            The transformation finds all TensorIterator/Loop layers in the network,
            processes all back edges that describe a connection between Result and Parameter of the TensorIterator/Loop bodies,
            and inserts ReadValue and Assign layers at the input and output corresponding to this back edge.

            :param use_const_initializer: Changes the type of the initializing subgraph for ReadValue operations.
                                          If "true", then the transformation inserts Constant before ReadValue operation.
                                          If "false, then the transformation leaves existed initializing subgraph for ReadValue operation.
            :type use_const_initializer: bool
            )");
    def_repr(low_latency);

    auto to_f16 = transformation_class<ConvertFP32ToFP16>(m, "ConvertFP32ToFP16");
    // ConvertFP32ToFP16 takes no arguments.
    to_f16.def(py::init<>());
    def_repr(to_f16);
}
