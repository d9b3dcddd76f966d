// Logical operations: LogicalAnd, LogicalOr, LogicalXor over broadcasting operands, and LogicalNot.

#include "quorvix/op/logical_and.hpp"
#include "quorvix/op/logical_not.hpp"
#include "quorvix/op/logical_or.hpp"
#include "quorvix/op/logical_xor.hpp"

#include "quorvix/core/opset.hpp"
#include "quorvix/op/util/elementwise_args.hpp"
#include "quorvix/reference/binary_elementwise.hpp"

namespace qx::op {

namespace v1 {

// --- LogicalAnd ----------------------------------------------------------------------------------

LogicalAnd::LogicalAnd(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseLogical(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> LogicalAnd::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    // The clone keeps this node's broadcast spec, so the new inputs broadcast the same way.
    return std::make_shared<LogicalAnd>(inputs[0], inputs[1], get_autob());
}

bool LogicalAnd::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Each operand byte is read as a char and counts as true whenever it is nonzero.
    return reference::evaluate_binary<reference::boolean_types, true>(
        outputs, inputs, get_autob(), [](char a, char b) {
            // Testing each side against zero makes this a logical and, not a bitwise one: bytes 2
            // and 1 give true here, while 2 & 1 is 0.
            return (a != 0) && (b != 0);
        });
}

bool LogicalAnd::has_evaluate() const {
    // Only the first input's type is checked, against the same boolean_types list that evaluate
    // passes to evaluate_binary.
    return reference::contains(reference::boolean_types{}, get_input_element_type(0));
}

// --- LogicalOr -----------------------------------------------------------------------------------

LogicalOr::LogicalOr(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseLogical(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> LogicalOr::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<LogicalOr>(inputs[0], inputs[1], get_autob());
}

bool LogicalOr::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return reference::evaluate_binary<reference::boolean_types, true>(
        outputs, inputs, get_autob(), [](char a, char b) {
            // Bytes 0 and 2 give true, since one nonzero side is enough.
            return (a != 0) || (b != 0);
        });
}

bool LogicalOr::has_evaluate() const {
    return reference::contains(reference::boolean_types{}, get_input_element_type(0));
}

// --- LogicalXor ----------------------------------------------------------------------------------

LogicalXor::LogicalXor(const Output<Node>& a, const Output<Node>& b, const AutoBroadcastSpec& auto_broadcast)
    : util::BinaryElementwiseLogical(a, b, auto_broadcast) {
    constructor_validate_and_infer_types();
}

std::shared_ptr<Node> LogicalXor::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 2);
    return std::make_shared<LogicalXor>(inputs[0], inputs[1], get_autob());
}

bool LogicalXor::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return reference::evaluate_binary<reference::boolean_types, true>(
        outputs, inputs, get_autob(), [](char a, char b) {
            // The two truth values are compared, not the bytes: bytes 2 and 1 are both true, so
            // the result is false, while 2 ^ 1 is 3.
            return (a != 0) != (b != 0);
        });
}

bool LogicalXor::has_evaluate() const {
    return reference::contains(reference::boolean_types{}, get_input_element_type(0));
}

// --- LogicalNot ----------------------------------------------------------------------------------

LogicalNot::LogicalNot(const Output<Node>& arg) : Op({arg}) {
    constructor_validate_and_infer_types();
}

void LogicalNot::validate_and_infer_types() {
    const element::Type& type = get_input_element_type(0);
    // compatible also accepts a dynamic input type; the output is boolean either way.
    NODE_VALIDATION_CHECK(this, type.compatible(element::boolean),
                          "The input of LogicalNot must have boolean element type but has element type ", type,
                          ".");
    set_output_type(0, element::boolean, get_input_partial_shape(0));
}

std::shared_ptr<Node> LogicalNot::clone_with_new_inputs(const OutputVector& inputs) const {
    util::check_new_inputs_count(this, inputs.size(), 1);
    return std::make_shared<LogicalNot>(inputs[0]);
}

bool LogicalNot::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Returns false for anything but a single input whose concrete type is boolean.
    if (inputs.size() != 1 || inputs[0].get_element_type() != element::boolean)
        return false;
    const Tensor in = reference::dense(inputs[0]);
    // Resizing ensures that output slot 0 exists before prepare_output fills it.
    outputs.resize(1);
    Tensor& out = qx::prepare_output(outputs[0], element::boolean, in.get_shape());
    const auto* src = static_cast<const char*>(in.data());
    auto* dst = static_cast<char*>(out.data());
    // Each zero byte becomes 1 and each nonzero byte becomes 0, so a stored 2 counts as true and
    // is negated to 0.
    for (size_t i = 0, n = in.get_size(); i < n; ++i)
        dst[i] = src[i] == 0;
    return true;
}

bool LogicalNot::has_evaluate() const {
    // Uses the same type test as evaluate, so evaluation is offered only for boolean inputs.
    return get_input_element_type(0) == element::boolean;
}

}  // namespace v1

}  // namespace qx::op

// Each operation is registered with 1, matching the v1 namespace it is declared in.
QX_REGISTER_OPERATION(qx::op::v1::LogicalAnd, 1);
QX_REGISTER_OPERATION(qx::op::v1::LogicalOr, 1);
QX_REGISTER_OPERATION(qx::op::v1::LogicalXor, 1);
QX_REGISTER_OPERATION(qx::op::v1::LogicalNot, 1);
