/*
 * Implements a node that reads the value of a state variable. The variable's info supplies the
 * output type and shape, and an optional input supplies an initial value that must fit them. At
 * evaluation the value comes from the variable context when it holds a non-reset state. Otherwise
 * it comes from the initial-value input, and failing that from zeros of the variable's static type
 * and shape. Attribute visiting exposes the variable's type and shape and writes any visited
 * values back into the variable.
 */
#include "quorvix/op/read_value.hpp"

#include <cstring>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/op/util/variable_context.hpp"
#include "quorvix/reference/data_movement.hpp"

namespace qx::op {
namespace util {

ReadValueBase::~ReadValueBase() = default;

std::string ReadValueBase::get_variable_id() const {
    QX_ASSERT(m_variable, "The ", get_type_name(), " operation has no variable.");
    return m_variable->get_info().variable_id;
}

}  // namespace util

namespace v6 {

ReadValue::ReadValue(const std::shared_ptr<util::Variable>& variable) : ReadValueBase({}, variable) {
    constructor_validate_and_infer_types();
}

ReadValue::ReadValue(const Output<Node>& init_value, const std::shared_ptr<util::Variable>& variable)
    : ReadValueBase({init_value}, variable) {
    constructor_validate_and_infer_types();
}

ReadValue::~ReadValue() = default;

void ReadValue::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, m_variable, "ReadValue has no variable.");
    NODE_VALIDATION_CHECK(this, get_input_size() <= 1, "ReadValue takes at most one input (the initial value); it has ",
                          get_input_size(), ".");
    // merge checks that the variable's type and the input's type agree and stores their
    // combination in `type`, which becomes the output type.
    const util::VariableInfo& info = m_variable->get_info();
    element::Type type = info.data_type;
    if (get_input_size() == 1) {
        NODE_VALIDATION_CHECK(this, element::Type::merge(type, info.data_type, get_input_element_type(0)),
                              "The initial value's element type ", get_input_element_type(0),
                              " does not match the type ", info.data_type, " of variable '", info.variable_id, "'.");
        NODE_VALIDATION_CHECK(this, info.data_shape.compatible(get_input_partial_shape(0)), "The initial value's shape ",
                              get_input_partial_shape(0), " does not fit the shape ", info.data_shape,
                              " of variable '", info.variable_id, "'.");
    }
    // The output shape always comes from the variable, so an initial value with a more specific
    // compatible shape does not narrow it.
    set_output_type(0, type, info.data_shape);
}

bool ReadValue::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("variable_id", m_variable);
    if (m_variable) {
        // A copy of the info is visited so a reading visitor can overwrite type and shape; update
        // then stores those values back in the variable.
        util::VariableInfo info = m_variable->get_info();
        visitor.on_attribute("variable_type", info.data_type);
        visitor.on_attribute("variable_shape", info.data_shape);
        m_variable->update(info);
    }
    return true;
}

std::shared_ptr<Node> ReadValue::clone_with_new_inputs(const OutputVector& inputs) const {
    // No inputs means the node was built without an initial value, so the clone keeps that form.
    if (inputs.empty())
        return std::make_shared<ReadValue>(m_variable);
    return std::make_shared<ReadValue>(inputs.at(0), m_variable);
}

bool ReadValue::has_evaluate() const {
    return true;
}

bool ReadValue::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Delegates with a default-constructed context; the state branch then depends only on what the
    // variable-context lookup finds in it.
    return evaluate(outputs, inputs, EvaluationContext{});
}

bool ReadValue::evaluate(TensorVector& outputs,
                         const TensorVector& inputs,
                         const EvaluationContext& evaluation_context) const {
    QX_ASSERT(m_variable, "ReadValue has no variable.");
    outputs.resize(1);
    const auto context = util::find_variable_context(evaluation_context);
    const auto value = context ? context->get_variable_value(m_variable) : nullptr;
    // A reset flag or an empty state makes the stored value be ignored, so the node falls back to
    // the initial value or to zeros.
    if (value && !value->get_reset() && value->get_state()) {
        const Tensor& state = value->get_state();
        // The output takes the state's own type and shape, not the variable's declared ones.
        reference::copy_elements(state, qx::prepare_output(outputs[0], state.get_element_type(), state.get_shape()));
        return true;
    }
    if (!inputs.empty()) {
        reference::copy_elements(inputs[0],
                                 qx::prepare_output(outputs[0], inputs[0].get_element_type(), inputs[0].get_shape()));
        return true;
    }
    const util::VariableInfo& info = m_variable->get_info();
    // Zeros need a fully known type and shape to size the buffer, so a variable that is not fully
    // static, with no value and no input, is an error.
    NODE_VALIDATION_CHECK(this, info.data_type.is_static() && info.data_shape.is_static(), "Variable '",
                          info.variable_id, "' has no value, and its type ", info.data_type, " and shape ",
                          info.data_shape, " do not give zeros to start from.");
    Tensor& out = qx::prepare_output(outputs[0], info.data_type, info.data_shape.get_shape());
    // Strings are objects rather than plain bytes, so each is assigned an empty string instead of
    // being memset.
    if (info.data_type == element::string)
        std::fill(out.data<std::string>(), out.data<std::string>() + out.get_size(), std::string{});
    else
        std::memset(out.data(), 0, out.get_byte_size());
    return true;
}

}  // namespace v6
}  // namespace qx::op

QX_REGISTER_OPERATION(qx::op::v6::ReadValue, 6);
