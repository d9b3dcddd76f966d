/*
 * Select picks each output element from then_value or else_value according to a boolean condition,
 * with the three inputs broadcast together. Shape inference first merges then and else as an
 * elementwise pair, then broadcasts the condition with that result, in the order PDPD needs.
 * Evaluation builds a single broadcast plan over then, else and cond and applies it through
 * broadcast_ternary for any comparable element type.
 */
#include "quorvix/op/select.hpp"

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/op/util/elementwise_args.hpp"
#include "quorvix/reference/binary_elementwise.hpp"

namespace qx::op::v1 {

Select::Select(const Output<Node>& cond,
               const Output<Node>& then_value,
               const Output<Node>& else_value,
               const AutoBroadcastSpec& auto_broadcast)
    : Op({cond, then_value, else_value}),
      m_auto_broadcast(auto_broadcast) {
    constructor_validate_and_infer_types();
}

void Select::validate_and_infer_types() {
    const element::Type& cond_type = get_input_element_type(0);
    // A dynamic condition type passes until it is known.
    NODE_VALIDATION_CHECK(this, cond_type.compatible(element::boolean),
                          "Argument 0 must have boolean element type (element type: ", cond_type, ").");
    // Merges the element types and shapes of inputs 1 and 2 only; the condition joins the shape
    // afterwards.
    auto [type, shape] = util::validate_and_infer_elementwise_args(this, m_auto_broadcast, 1, 2);
    // NUMPY and NONE treat the three alike; PDPD places cond onto the then/else result.
    if (m_auto_broadcast.m_type == AutoBroadcastType::PDPD)
        shape = util::infer_broadcast_shape(this, shape, get_input_partial_shape(0), m_auto_broadcast);
    else
        shape = util::infer_broadcast_shape(this, get_input_partial_shape(0), shape, m_auto_broadcast);
    set_output_type(0, type, shape);
}

bool Select::visit_attributes(AttributeVisitor& visitor) {
    visit_auto_broadcast(visitor, m_auto_broadcast);
    return true;
}

std::shared_ptr<Node> Select::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 3);
    return std::make_shared<Select>(inputs[0], inputs[1], inputs[2], m_auto_broadcast);
}

bool Select::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    if (inputs.size() != 3 || inputs[0].get_element_type() != element::boolean)
        return false;
    const element::Type type = inputs[1].get_element_type();
    // then and else must share one element type, since one T is dispatched for both.
    if (inputs[2].get_element_type() != type)
        return false;
    // In the order PDPD places them: else onto then, cond onto that.
    Shape out_shape;
    reference::BroadcastPlan plan;
    // The shapes are listed as then, else, cond to match the PDPD order. A failed plan, such as
    // shapes that do not broadcast, returns false.
    if (!reference::make_broadcast_plan({inputs[1].get_shape(), inputs[2].get_shape(), inputs[0].get_shape()},
                                        m_auto_broadcast, out_shape, plan))
        return false;
    const Tensor cond = reference::dense(inputs[0]);
    const Tensor then_value = reference::dense(inputs[1]);
    const Tensor else_value = reference::dense(inputs[2]);
    outputs.resize(1);
    return dispatch_element_type(reference::comparable_types{}, type, [&]<class T>() {
        Tensor& out = qx::prepare_output(outputs[0], type, out_shape);
        reference::broadcast_ternary(static_cast<const T*>(then_value.data()),
                                     static_cast<const T*>(else_value.data()),
                                     static_cast<const char*>(cond.data()), static_cast<T*>(out.data()), plan,
                                     [](const T& t, const T& e, char c) { return c ? t : e; });
    });
}

// These checks match evaluate's type checks, except that equality of the then and else types is
// checked only at evaluation.
bool Select::has_evaluate() const {
    return get_input_element_type(0) == element::boolean &&
           reference::contains(reference::comparable_types{}, get_input_element_type(1));
}

}  // namespace qx::op::v1

QX_REGISTER_OPERATION(qx::op::v1::Select, 1);
