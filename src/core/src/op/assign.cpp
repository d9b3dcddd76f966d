/*
 * Writes a value into a variable's state and passes the same value through as the node's output.
 * Validation requires one input whose type and shape fit the variable's declared info, and the
 * output mirrors that input. Evaluation copies the input to the output. When the evaluation
 * context holds a variable context, it also stores a separate copy as the variable's state,
 * creating the stored value on first use. AssignBase supplies the variable id for the assign
 * variants.
 */
#include "quorvix/op/assign.hpp"

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/op/util/variable_context.hpp"
#include "quorvix/reference/data_movement.hpp"

namespace qx::op {
namespace util {

AssignBase::~AssignBase() = default;

std::string AssignBase::get_variable_id() const {
    // A variable must be attached before its id can be read.
    QX_ASSERT(m_variable, "The ", get_type_name(), " operation has no variable.");
    return m_variable->get_info().variable_id;
}

}  // namespace util

namespace v6 {

Assign::Assign(const Output<Node>& new_value, const std::shared_ptr<util::Variable>& variable)
    : AssignBase({new_value}, variable) {
    constructor_validate_and_infer_types();
}

Assign::~Assign() = default;

void Assign::validate_and_infer_types() {
    // The variable is checked first because the type and shape checks below read its info.
    NODE_VALIDATION_CHECK(this, m_variable, "Assign has no variable.");
    NODE_VALIDATION_CHECK(this, get_input_size() == 1, "Assign takes one input; it has ", get_input_size(), ".");
    const util::VariableInfo& info = m_variable->get_info();
    // The test is compatibility rather than equality, so a dynamic type or shape on either side
    // passes.
    NODE_VALIDATION_CHECK(this, info.data_type.compatible(get_input_element_type(0)), "The value's element type ",
                          get_input_element_type(0), " does not match the type ", info.data_type, " of variable '",
                          info.variable_id, "'.");
    NODE_VALIDATION_CHECK(this, info.data_shape.compatible(get_input_partial_shape(0)), "The value's shape ",
                          get_input_partial_shape(0), " does not fit the shape ", info.data_shape, " of variable '",
                          info.variable_id, "'.");
    // The output takes the input's type and shape, not the variable's declared ones.
    set_output_type(0, get_input_element_type(0), get_input_partial_shape(0));
}

bool Assign::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("variable_id", m_variable);
    return true;
}

std::shared_ptr<Node> Assign::clone_with_new_inputs(const OutputVector& inputs) const {
    // The clone holds the same variable object, so both nodes address the same state in a context.
    return std::make_shared<Assign>(inputs.at(0), m_variable);
}

bool Assign::has_evaluate() const {
    return true;
}

bool Assign::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Delegates to the three-argument overload with a default-constructed context.
    return evaluate(outputs, inputs, EvaluationContext{});
}

bool Assign::evaluate(TensorVector& outputs, const TensorVector& inputs, const EvaluationContext& evaluation_context) const {
    QX_ASSERT(m_variable, "Assign has no variable.");
    const Tensor& value = inputs.at(0);
    outputs.resize(1);
    reference::copy_elements(value, qx::prepare_output(outputs[0], value.get_element_type(), value.get_shape()));
    if (const auto context = util::find_variable_context(evaluation_context)) {
        // The state gets its own copy: the output is the interpreter's to release or reuse.
        Tensor state(value.get_element_type(), value.get_shape());
        reference::copy_elements(value, state);
        auto stored = context->get_variable_value(m_variable);
        // A missing stored value is created and registered so that the first write has somewhere
        // to go.
        if (!stored) {
            stored = std::make_shared<util::VariableValue>();
            context->set_variable_value(m_variable, stored);
        }
        // Each write replaces the whole stored state and clears its reset flag.
        stored->set_state(state);
        stored->set_reset(false);
    }
    return true;
}

}  // namespace v6
}  // namespace qx::op

QX_REGISTER_OPERATION(qx::op::v6::Assign, 6);
