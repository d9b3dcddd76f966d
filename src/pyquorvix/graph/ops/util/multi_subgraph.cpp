// Description objects are shared with the operations that use them. The two roots have
// trampolines, so a Python subclass answers copy and get_type_info for native callers; the type
// information a Python override returns is kept by the description, so the reference handed
// out stays valid.

#include "graph/ops/util/multi_subgraph.hpp"

#include "core/common.hpp"

namespace {

using MultiSubGraphOp = qx::op::util::MultiSubGraphOp;
using InputDescription = MultiSubGraphOp::InputDescription;
using OutputDescription = MultiSubGraphOp::OutputDescription;
using SliceInputDescription = MultiSubGraphOp::SliceInputDescription;
using MergedInputDescription = MultiSubGraphOp::MergedInputDescription;
using InvariantInputDescription = MultiSubGraphOp::InvariantInputDescription;
using ConcatOutputDescription = MultiSubGraphOp::ConcatOutputDescription;
using BodyOutputDescription = MultiSubGraphOp::BodyOutputDescription;

// The type information of a Python override, kept alive with the description.
template <class Base>
const qx::DiscreteTypeInfo& overridden_type_info(const Base* self,
                                                 std::shared_ptr<qx::DiscreteTypeInfo>& kept,
                                                 const char* qualified_name) {
    // Native callers may reach get_type_info without holding the GIL, so it is taken before any
    // Python object is touched.
    py::gil_scoped_acquire gil;
    // Finds get_type_info as defined by the Python subclass of this object; an empty function
    // means the subclass did not define it.
    const py::function override = py::get_override(self, "get_type_info");
    // With no override the call fails as a pure virtual call would, and the message names the
    // qualified method.
    if (!override)
        throw std::runtime_error(std::string("Tried to call pure virtual function \"") + qualified_name + "\"");
    // The override's return value must cast to a shared DiscreteTypeInfo; it replaces what kept
    // held, and the reference returned below points into it.
    kept = override().template cast<std::shared_ptr<qx::DiscreteTypeInfo>>();
    return *kept;
}

// Used only as the trampoline of InputDescription in add_input_descriptions; the concrete
// description classes are bound without one.
class PyInputDescription : public InputDescription {
public:
    PyInputDescription() = default;
    // copy has no C++ fallback, so a Python subclass that does not define it makes every native
    // call raise.
    std::shared_ptr<InputDescription> copy() const override {
        PYBIND11_OVERRIDE_PURE(std::shared_ptr<InputDescription>, qx::op::util::MultiSubGraphOp::InputDescription,
                               copy, );
    }
    const qx::DiscreteTypeInfo& get_type_info() const override {
        return overridden_type_info<InputDescription>(
            this, m_type_info, "qx::op::util::MultiSubGraphOp::InputDescription::get_type_info");
    }

private:
    // Mutable because get_type_info is const yet must store what the override returned; it stays
    // empty until the first call.
    mutable std::shared_ptr<qx::DiscreteTypeInfo> m_type_info;
};

// Output-side twin of PyInputDescription, registered as the trampoline of OutputDescription.
class PyOutputDescription : public OutputDescription {
public:
    PyOutputDescription() = default;
    std::shared_ptr<OutputDescription> copy() const override {
        PYBIND11_OVERRIDE_PURE(std::shared_ptr<OutputDescription>, qx::op::util::MultiSubGraphOp::OutputDescription,
                               copy, );
    }
    const qx::DiscreteTypeInfo& get_type_info() const override {
        return overridden_type_info<OutputDescription>(
            this, m_type_info, "qx::op::util::MultiSubGraphOp::OutputDescription::get_type_info");
    }

private:
    mutable std::shared_ptr<qx::DiscreteTypeInfo> m_type_info;
};

// Python gets its own heap copy of the type information rather than a reference into the
// description.
std::shared_ptr<qx::DiscreteTypeInfo> type_info_copy(const qx::DiscreteTypeInfo& info) {
    return std::make_shared<qx::DiscreteTypeInfo>(info);
}

// copy, get_type_info, the two index properties and __repr__ of a concrete class.
template <class Description, class Root, class Class>
void define_common(Class& cls) {
    // The result is typed as the root description pointer, the same type the core's copy returns.
    cls.def("copy", [](const Description& self) -> std::shared_ptr<Root> { return self.copy(); });
    // Goes through the C++ get_type_info of the concrete class and hands Python a copy made by
    // type_info_copy.
    cls.def("get_type_info", [](const Description& self) { return type_info_copy(self.get_type_info()); });
}

void add_input_descriptions(py::module& m) {
    // Only the root gets a trampoline and a default constructor, so Python code can subclass
    // InputDescription directly.
    py::class_<InputDescription, PyInputDescription, std::shared_ptr<InputDescription>> root(m, "InputDescription");
    root.def(py::init<>());
    // Bound to the virtual method, so the call reaches a Python override through the trampoline.
    root.def("copy", &InputDescription::copy);
    root.def("__repr__", &Common::class_name_repr);

    py::class_<SliceInputDescription, std::shared_ptr<SliceInputDescription>, InputDescription> slice(
        m, "SliceInputDescription");
    slice.doc() = "quorvix.impl.op.util.SliceInputDescription wraps qx::op::util::SliceInputDescription";
    slice.def(py::init<>());
    // The arguments are input_index, body_parameter_index, start, stride, part_size, end, axis.
    // The two indices are unsigned, so conversion refuses negative values, while the other five
    // are signed.
    slice.def(py::init<uint64_t, uint64_t, int64_t, int64_t, int64_t, int64_t, int64_t>(), py::arg("input_index"),
              py::arg("body_parameter_index"), py::arg("start"), py::arg("stride"), py::arg("part_size"),
              py::arg("end"), py::arg("axis"));
    define_common<SliceInputDescription, InputDescription>(slice);
    // These properties have no setter, so from Python the values are fixed by the constructor.
    slice.def_readonly("input_index", &SliceInputDescription::m_input_index);
    slice.def_readonly("body_parameter_index", &SliceInputDescription::m_body_parameter_index);
    slice.def_readonly("start", &SliceInputDescription::m_start);
    slice.def_readonly("stride", &SliceInputDescription::m_stride);
    slice.def_readonly("part_size", &SliceInputDescription::m_part_size);
    slice.def_readonly("end", &SliceInputDescription::m_end);
    slice.def_readonly("axis", &SliceInputDescription::m_axis);
    slice.def("__repr__", &Common::class_name_repr);

    py::class_<MergedInputDescription, std::shared_ptr<MergedInputDescription>, InputDescription> merged(
        m, "MergedInputDescription");
    merged.doc() = "quorvix.impl.op.util.MergedInputDescription wraps qx::op::util::MergedInputDescription";
    merged.def(py::init<>());
    // Three unsigned indices: input_index, body_parameter_index and body_value_index, in that
    // order.
    merged.def(py::init<uint64_t, uint64_t, uint64_t>(), py::arg("input_index"), py::arg("body_parameter_index"),
               py::arg("body_value_index"));
    define_common<MergedInputDescription, InputDescription>(merged);
    merged.def_readonly("input_index", &MergedInputDescription::m_input_index);
    merged.def_readonly("body_parameter_index", &MergedInputDescription::m_body_parameter_index);
    merged.def_readonly("body_value_index", &MergedInputDescription::m_body_value_index);
    merged.def("__repr__", &Common::class_name_repr);

    py::class_<InvariantInputDescription, std::shared_ptr<InvariantInputDescription>, InputDescription> invariant(
        m, "InvariantInputDescription");
    invariant.doc() = "quorvix.impl.op.util.InvariantInputDescription wraps qx::op::util::InvariantInputDescription";
    invariant.def(py::init<>());
    // Takes only the two indices; this class has no slicing fields.
    invariant.def(py::init<uint64_t, uint64_t>(), py::arg("input_index"), py::arg("body_parameter_index"));
    define_common<InvariantInputDescription, InputDescription>(invariant);
    invariant.def_readonly("input_index", &InvariantInputDescription::m_input_index);
    invariant.def_readonly("body_parameter_index", &InvariantInputDescription::m_body_parameter_index);
    invariant.def("__repr__", &Common::class_name_repr);
}

void add_output_descriptions(py::module& m) {
    // Same root pattern as the input side: a trampoline, a default constructor, the virtual copy
    // and a name-based text form.
    py::class_<OutputDescription, PyOutputDescription, std::shared_ptr<OutputDescription>> root(m,
                                                                                               "OutputDescription");
    root.def(py::init<>());
    root.def("copy", &OutputDescription::copy);
    root.def("__repr__", &Common::class_name_repr);

    py::class_<ConcatOutputDescription, std::shared_ptr<ConcatOutputDescription>, OutputDescription> concat(
        m, "ConcatOutputDescription");
    concat.doc() = "quorvix.impl.op.util.ConcatOutputDescription wraps qx::op::util::ConcatOutputDescription";
    concat.def(py::init<>());
    // Unlike the slice input, the body value index comes first and the output index second,
    // followed by start, stride, part_size, end and axis.
    concat.def(py::init<uint64_t, uint64_t, int64_t, int64_t, int64_t, int64_t, int64_t>(),
               py::arg("body_value_index"), py::arg("output_index"), py::arg("start"), py::arg("stride"),
               py::arg("part_size"), py::arg("end"), py::arg("axis"));
    define_common<ConcatOutputDescription, OutputDescription>(concat);
    concat.def_readonly("body_value_index", &ConcatOutputDescription::m_body_value_index);
    concat.def_readonly("output_index", &ConcatOutputDescription::m_output_index);
    concat.def_readonly("start", &ConcatOutputDescription::m_start);
    concat.def_readonly("stride", &ConcatOutputDescription::m_stride);
    concat.def_readonly("part_size", &ConcatOutputDescription::m_part_size);
    concat.def_readonly("end", &ConcatOutputDescription::m_end);
    concat.def_readonly("axis", &ConcatOutputDescription::m_axis);
    concat.def("__repr__", &Common::class_name_repr);

    py::class_<BodyOutputDescription, std::shared_ptr<BodyOutputDescription>, OutputDescription> body(
        m, "BodyOutputDescription");
    body.doc() = "quorvix.impl.op.util.BodyOutputDescription wraps qx::op::util::BodyOutputDescription";
    body.def(py::init<>());
    // iteration may be omitted, in which case -1 is passed to the core constructor.
    body.def(py::init<uint64_t, uint64_t, int64_t>(), py::arg("body_value_index"), py::arg("output_index"),
             py::arg("iteration") = -1);
    define_common<BodyOutputDescription, OutputDescription>(body);
    body.def_readonly("body_value_index", &BodyOutputDescription::m_body_value_index);
    body.def_readonly("output_index", &BodyOutputDescription::m_output_index);
    body.def_readonly("iteration", &BodyOutputDescription::m_iteration);
    body.def("__repr__", &Common::class_name_repr);
}

// Tries the listed classes in order and returns the first match, cast to a shared pointer of that
// class and converted to Root; no match gives nullptr. A Python subclass of SliceInputDescription
// therefore matches, while a direct Python subclass of InputDescription matches none of the listed
// classes.
template <class Root, class First, class... Rest>
std::shared_ptr<Root> as_description(const py::handle& item) {
    if (py::isinstance<First>(item))
        return item.cast<std::shared_ptr<First>>();
    if constexpr (sizeof...(Rest) > 0)
        return as_description<Root, Rest...>(item);
    else
        return nullptr;
}

}  // namespace

// Both description families go into the module passed in, which regmodule_graph_op_util supplies
// as the util submodule.
void regclass_graph_op_util_MultiSubGraphOp(py::module m) {
    add_input_descriptions(m);
    add_output_descriptions(m);
}

namespace Common {
namespace subgraph {

// Keeps the list order. An empty list gives an empty vector, and the first unsupported entry
// raises TypeError, so no partial vector is returned.
MultiSubGraphOp::MultiSubgraphInputDescriptionVector convert_input_descriptions(const py::list& inputs) {
    MultiSubGraphOp::MultiSubgraphInputDescriptionVector result;
    for (const auto& item : inputs) {
        auto description =
            as_description<InputDescription, SliceInputDescription, MergedInputDescription, InvariantInputDescription>(
                item);
        if (!description)
            throw py::type_error(
                "Incompatible InputDescription type, following are supported: SliceInputDescription, "
                "MergedInputDescription and InvariantInputDescription.");
        result.push_back(std::move(description));
    }
    return result;
}

MultiSubGraphOp::MultiSubgraphOutputDescriptionVector convert_output_descriptions(const py::list& outputs) {
    MultiSubGraphOp::MultiSubgraphOutputDescriptionVector result;
    for (const auto& item : outputs) {
        // Only the two concrete output classes are tried, Concat before Body.
        auto description = as_description<OutputDescription, ConcatOutputDescription, BodyOutputDescription>(item);
        if (!description)
            throw py::type_error(
                "Incompatible OutputDescription type, following are supported: ConcatOutputDescription and "
                "BodyOutputDescription.");
        result.push_back(std::move(description));
    }
    return result;
}

// Each shared pointer is cast back to Python, giving the registered Python class for that
// description.
py::list input_descriptions_to_list(const MultiSubGraphOp::MultiSubgraphInputDescriptionVector& descriptions) {
    py::list list;
    for (const auto& description : descriptions)
        list.append(py::cast(description));
    return list;
}

py::list output_descriptions_to_list(const MultiSubGraphOp::MultiSubgraphOutputDescriptionVector& descriptions) {
    py::list list;
    for (const auto& description : descriptions)
        list.append(py::cast(description));
    return list;
}

// The package module is imported on every call, and its Model attribute must be a class. The body,
// or None when the core has no body, is passed to that class's constructor, so callers get the
// package's Model type.
py::object wrap_body(const std::shared_ptr<qx::Model>& body) {
    const py::object package_model = py::module_::import("quorvix").attr("Model");
    if (!PyType_Check(package_model.ptr()))
        throw py::type_error("quorvix.Model is not a class");
    return package_model(body ? py::cast(body) : py::none());
}

// The node passes subgraph::required under the given argument name and then gives its default
// output.
qx::Output<qx::Node> default_output_of(const std::shared_ptr<qx::Node>& node, const char* argument) {
    return required(node, argument)->get_default_output();
}

}  // namespace subgraph
}  // namespace Common
