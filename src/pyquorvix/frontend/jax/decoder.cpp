// _FrontEndJaxDecoder: JaxDecoder implemented by a Python subclass (the trampoline rules of
// utils/python_overrides.hpp).

#include <pybind11/stl.h>

#include "frontend/jax/registrations.hpp"
#include "quorvix/frontend/jax/decoder.hpp"
#include "utils/python_overrides.hpp"

namespace {

using qx::frontend::jax::JaxDecoder;

// The name is kept at namespace scope with static storage so it can serve as a template argument
// of PythonOverrides below, where a string literal would not be accepted.
constexpr char interface_name[] = "JaxDecoder";

// Each override calls the Python method of the same name: methods that return by value use
// forward, methods that return a reference use forward_held, and visit_subgraph passes its visitor
// through forward_callback.
class PyDecoder : public Common::utils::PythonOverrides<JaxDecoder, interface_name> {
public:
    qx::OutputVector as_constant() const override { return forward<qx::OutputVector>("as_constant"); }
    std::string get_op_type() const override { return forward<std::string>("get_op_type"); }
    // The returned reference must stay valid after this call returns, so it cannot refer to a
    // temporary converted from the Python result.
    const std::vector<size_t>& inputs() const override { return forward_held<std::vector<size_t>>("inputs"); }
    const std::string& get_input_signature_name(size_t index) const override {
        return forward_held<std::string>("get_input_signature_name", index);
    }
    qx::PartialShape get_input_shape(size_t index) const override {
        return forward<qx::PartialShape>("get_input_shape", index);
    }
    qx::Any get_input_type(size_t index) const override { return forward<qx::Any>("get_input_type", index); }
    size_t get_named_param(const std::string& name) const override { return forward<size_t>("get_named_param", name); }
    qx::OutputVector get_named_param_as_constant(const std::string& name) const override {
        return forward<qx::OutputVector>("get_named_param_as_constant", name);
    }
    const std::vector<std::string>& get_param_names() const override {
        return forward_held<std::vector<std::string>>("get_param_names");
    }
    const std::string& get_output_name(size_t index) const override {
        return forward_held<std::string>("get_output_name", index);
    }
    qx::PartialShape get_output_shape(size_t index) const override {
        return forward<qx::PartialShape>("get_output_shape", index);
    }
    qx::Any get_output_type(size_t index) const override { return forward<qx::Any>("get_output_type", index); }
    size_t num_inputs() const override { return forward<size_t>("num_inputs"); }
    size_t num_outputs() const override { return forward<size_t>("num_outputs"); }
    const std::vector<size_t>& outputs() const override { return forward_held<std::vector<size_t>>("outputs"); }
    size_t output(size_t index) const override { return forward<size_t>("output", index); }
    void visit_subgraph(NodeVisitor node_visitor) const override { forward_callback("visit_subgraph", node_visitor); }
};

}  // namespace

void regclass_frontend_jax_JaxDecoder(py::module_ m) {
    // The IDecoder base and shared_ptr holder must match the core module's _IDecoder registration,
    // so a Python subclass can be passed wherever the core expects an IDecoder; py::init<>() lets
    // a subclass's __init__ build the C++ part.
    py::class_<JaxDecoder, PyDecoder, std::shared_ptr<JaxDecoder>, qx::frontend::IDecoder>(m, "_FrontEndJaxDecoder")
        .def(py::init<>());
}
