/*
 * Defines the graph boundary operations Parameter and Result, and the helpers that keep a Layout
 * in an output port's runtime info under the "layout" key. Parameter has no inputs and builds
 * output 0 from its stored element type and partial shape on each validation pass. Result takes
 * exactly one input and hands it to output 0 through share_input_tensor instead of
 * set_output_type. Both read and write the layout of output 0 through the helpers at the end of
 * the file.
 */
#include "quorvix/op/op.hpp"

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/core/port_layout.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/result.hpp"
#include "quorvix/op/sink.hpp"
#include "quorvix/op/util/variable.hpp"

namespace qx {

namespace op {

Op::~Op() = default;
Sink::~Sink() = default;

namespace util {
Variable::~Variable() = default;
VariableExtension::~VariableExtension() = default;
}  // namespace util

namespace v0 {

// --- Parameter ---------------------------------------------------------------------------------

Parameter::Parameter(const element::Type& element_type, const PartialShape& partial_shape)
    : m_partial_shape(partial_shape),
      m_element_type(element_type) {
    constructor_validate_and_infer_types();
}

Parameter::~Parameter() = default;

bool Parameter::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("shape", m_partial_shape);
    visitor.on_attribute("element_type", m_element_type);
    return true;
}

void Parameter::validate_and_infer_types() {
    // Output 0 is rebuilt from the two attributes every time, so after an attribute changes, the
    // output type only shows the change once validation runs again.
    set_output_type(0, m_element_type, m_partial_shape);
}

std::shared_ptr<Node> Parameter::clone_with_new_inputs(const OutputVector& inputs) const {
    // The inputs vector must be empty, and the clone copies only the element type and partial
    // shape.
    NODE_VALIDATION_CHECK(this, inputs.empty(), "Parameter takes no inputs; ", inputs.size(), " given.");
    return std::make_shared<Parameter>(m_element_type, m_partial_shape);
}

Layout Parameter::get_layout() const {
    return layout::get_layout(output(0));
}

void Parameter::set_layout(const Layout& layout) {
    layout::set_layout(output(0), layout);
}

// --- Result ------------------------------------------------------------------------------------

Result::Result() {
    // This constructor sets up the one output slot without any input. Validation requires exactly
    // one input, so an input must be set before it runs.
    set_output_size(1);
}

Result::Result(const Output<Node>& arg) : Op({arg}) {
    constructor_validate_and_infer_types();
}

Result::~Result() = default;

bool Result::visit_attributes(AttributeVisitor&) {
    return true;
}

void Result::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 1, "Result takes one input; it has ", get_input_size(), ".");
    // The output is taken from input 0 through share_input_tensor rather than set from a
    // separately inferred type.
    share_input_tensor(0, 0);
}

std::shared_ptr<Node> Result::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 1, "Result takes one input; ", inputs.size(), " given.");
    return std::make_shared<Result>(inputs[0]);
}

Layout Result::get_layout() const {
    return layout::get_layout(output(0));
}

void Result::set_layout(const Layout& layout) {
    layout::set_layout(output(0), layout);
}

}  // namespace v0
}  // namespace op

// --- port layouts ------------------------------------------------------------------------------

namespace layout {

namespace {
const char* const layout_key = "layout";
}

Layout get_layout(const Output<const Node>& output) {
    const AnyMap& rt_info = output.get_rt_info();
    auto it = rt_info.find(layout_key);
    // A missing key or an empty value gives a default Layout. A stored Layout is returned as it
    // is. Any other value is read as a string and parsed by the Layout constructor.
    if (it == rt_info.end() || it->second.empty())
        return Layout();
    if (it->second.is<Layout>())
        return it->second.as<Layout>();
    return Layout(it->second.read_any_as<std::string>());
}

Layout get_layout(const Output<Node>& output) {
    // Views the port as const so that the lookup runs in the const overload.
    return get_layout(Output<const Node>(output));
}

void set_layout(Output<Node> output, const Layout& layout) {
    // An empty layout erases the key instead of storing an empty value, and get_layout reads both
    // cases back as an empty Layout.
    if (layout.empty())
        output.get_rt_info().erase(layout_key);
    else
        output.get_rt_info()[layout_key] = layout;
}

}  // namespace layout

}  // namespace qx

QX_REGISTER_OPERATION(qx::op::v0::Parameter, 1);
QX_REGISTER_OPERATION(qx::op::v0::Result, 1);
