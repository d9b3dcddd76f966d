// _FrontEndPytorchDecoder: TorchDecoder implemented by a Python subclass (the trampoline rules of
// utils/python_overrides.hpp), and the submodule _Type with the tags a decoder reports types with.

#include <pybind11/stl.h>

#include "frontend/pytorch/registrations.hpp"
#include "quorvix/frontend/pytorch/decoder.hpp"
#include "quorvix/frontend/type_tags.hpp"
#include "utils/conversion_call.hpp"
#include "utils/python_overrides.hpp"

namespace {

using qx::frontend::pytorch::TorchDecoder;

// A named constexpr array is used because a string literal cannot itself be a template argument.
// It gives PythonOverrides the interface name.
constexpr char interface_name[] = "TorchDecoder";

// Trampoline for Python subclasses of TorchDecoder. Every override forwards to the Python method
// of the same name, passing the same arguments.
class PyDecoder : public Common::utils::PythonOverrides<TorchDecoder, interface_name> {
public:
    // Returned by value, so it goes through forward.
    qx::Any const_input(size_t index) const override { return forward<qx::Any>("const_input", index); }
    // Returns a const reference, so it goes through forward_held. The reference must point at
    // storage that outlives this call, which a converted temporary would not.
    const std::vector<size_t>& inputs() const override { return forward_held<std::vector<size_t>>("inputs"); }
    const std::string& get_input_debug_name(size_t index) const override {
        return forward_held<std::string>("get_input_debug_name", index);
    }
    const std::string& get_input_signature_name(size_t index) const override {
        return forward_held<std::string>("get_input_signature_name", index);
    }
    // By-value results such as PartialShape use forward.
    qx::PartialShape get_input_shape(size_t index) const override {
        return forward<qx::PartialShape>("get_input_shape", index);
    }
    const std::vector<size_t>& get_input_strides(size_t index) const override {
        return forward_held<std::vector<size_t>>("get_input_strides", index);
    }
    qx::Any get_input_type(size_t index) const override { return forward<qx::Any>("get_input_type", index); }
    const std::string& get_output_debug_name(size_t index) const override {
        return forward_held<std::string>("get_output_debug_name", index);
    }
    qx::PartialShape get_output_shape(size_t index) const override {
        return forward<qx::PartialShape>("get_output_shape", index);
    }
    qx::Any get_output_type(size_t index) const override { return forward<qx::Any>("get_output_type", index); }
    bool input_is_none(size_t index) const override { return forward<bool>("input_is_none", index); }
    qx::OutputVector try_decode_get_attr() const override { return forward<qx::OutputVector>("try_decode_get_attr"); }
    qx::OutputVector as_constant() const override { return forward<qx::OutputVector>("as_constant"); }
    // Same split as inputs: the string reference comes from forward_held.
    const std::string& as_string() const override { return forward_held<std::string>("as_string"); }
    const std::string& get_op_type() const override { return forward_held<std::string>("get_op_type"); }
    const std::string& get_schema() const override { return forward_held<std::string>("get_schema"); }
    size_t num_of_outputs() const override { return forward<size_t>("num_of_outputs"); }
    size_t output_list_size() const override { return forward<size_t>("output_list_size"); }
    const std::vector<size_t>& outputs() const override { return forward_held<std::vector<size_t>>("outputs"); }
    size_t output(size_t index) const override { return forward<size_t>("output", index); }
    // The node is passed to Python, and whatever node Python returns is the result.
    std::shared_ptr<qx::Node> mark_node(std::shared_ptr<qx::Node> node) const override {
        return forward<std::shared_ptr<qx::Node>>("mark_node", node);
    }
    size_t get_subgraph_size() const override { return forward<size_t>("get_subgraph_size"); }
    // The visitor is a C++ callable, and it is handed on through forward_callback rather than
    // forward.
    void visit_subgraph(NodeVisitor node_visitor) const override { forward_callback("visit_subgraph", node_visitor); }
    // The Python method returns a decoder for the subgraph at this index. It is converted to a
    // shared TorchDecoder.
    std::shared_ptr<TorchDecoder> get_subgraph_decoder(size_t index) const override {
        return forward<std::shared_ptr<TorchDecoder>>("get_subgraph_decoder", index);
    }
    bool may_produce_alias(size_t in_index, size_t out_index) const override {
        return forward<bool>("may_produce_alias", in_index, out_index);
    }
    bool is_input_inlined(size_t index) const override { return forward<bool>("is_input_inlined", index); }
    std::shared_ptr<TorchDecoder> get_inlined_input_decoder(size_t index) const override {
        return forward<std::shared_ptr<TorchDecoder>>("get_inlined_input_decoder", index);
    }
    qx::Any get_attribute(const std::string& name) const override { return forward<qx::Any>("get_attribute", name); }
    size_t get_named_input(const std::string& name) const override { return forward<size_t>("get_named_input", name); }
    const std::string& decoder_type_name() const override { return forward_held<std::string>("decoder_type_name"); }
    std::unordered_map<std::string, qx::Any> get_rt_info() const override {
        return forward<std::unordered_map<std::string, qx::Any>>("get_rt_info");
    }
    bool has_converter() const override { return forward<bool>("has_converter"); }
    // Uses forward_with, so the Python method is called by the lambda below rather than with plain
    // arguments.
    qx::OutputVector convert(const qx::frontend::NodeContext* context) const override {
        return forward_with<qx::OutputVector>("convert", [context](const py::function& method) {
            // A null context reaches Python as None. This test also keeps the dereference below
            // from touching a null pointer.
            if (!context)
                return method(py::none());
            // call_with_context invokes the inner lambda with a NodeContext pointer, and that
            // lambda passes it on to the Python method.
            return Common::utils::call_with_context<py::object>(
                [&method](const qx::frontend::NodeContext* lent) { return method(lent); }, *context);
        });
    }
    std::map<size_t, std::vector<size_t>> get_input_sequences() const override {
        using Sequences = std::map<size_t, std::vector<size_t>>;
        // This is the only override here given a third argument to forward_with. That argument
        // calls TorchDecoder's own get_input_sequences.
        return forward_with<Sequences>(
            "get_input_sequences", [](const py::function& method) { return method(); },
            [this] { return TorchDecoder::get_input_sequences(); });
    }
};

// A tag class of _Type: constructed from a QXAny when the tag carries an element type.
template <class Tag>
void regclass_type_tag(py::module_ types, const char* name) {
    // Registers the tag as a class of the _Type submodule.
    py::class_<Tag> tag(types, name);
    // Decided at compile time: a tag constructible from a QXAny gets that constructor, and any
    // other tag gets a default one.
    if constexpr (std::is_constructible_v<Tag, const qx::Any&>)
        tag.def(py::init<const qx::Any&>());
    else
        tag.def(py::init<>());
}

}  // namespace

void regclass_frontend_pytorch_TorchDecoder(py::module_ m) {
    // Derives from the core _IDecoder class, with PyDecoder as the trampoline. Python subclasses
    // therefore have their methods called by C++.
    py::class_<TorchDecoder, PyDecoder, std::shared_ptr<TorchDecoder>, qx::frontend::IDecoder>(m,
                                                                                             "_FrontEndPytorchDecoder")
        .def(py::init<>());

    namespace type = qx::frontend::type;
    // Submodule holding the type tags that a decoder reports types with.
    py::module_ types = m.def_submodule("_Type");
    // Each of the six tags gets its constructor from regclass_type_tag's compile-time test.
    regclass_type_tag<type::Tensor>(types, "Tensor");
    regclass_type_tag<type::Complex>(types, "Complex");
    regclass_type_tag<type::List>(types, "List");
    regclass_type_tag<type::Str>(types, "Str");
    regclass_type_tag<type::PyNone>(types, "PyNone");
    regclass_type_tag<type::PyScalar>(types, "PyScalar");
}
