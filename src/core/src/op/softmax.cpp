// Softmax v1 and v8, LogSoftmax v5.

#include "op/util/input_types.hpp"
#include "quorvix/kernels/softmax.hpp"

#include "axis_util.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/op/log_softmax.hpp"
#include "quorvix/op/softmax.hpp"

namespace qx::op {

namespace {

using reference::RealTypes;

// Checks the single floating-point input and sets the output like it; `check_axis` validates
// the axis against a static rank.
template <class CheckAxis>
void validate_softmax_like(Node& node, CheckAxis&& check_axis) {
    // The input count is checked here, before the type and axis checks.
    NODE_VALIDATION_CHECK(&node, node.get_input_size() == 1, "Expected 1 input, got ", node.get_input_size(), ".");
    const auto& type = node.get_input_element_type(0);
    NODE_VALIDATION_CHECK(&node, type.is_dynamic() || type.is_real(),
                          "Input element type must be floating-point. Got: ", type, ".");
    const auto& shape = node.get_input_partial_shape(0);
    // The axis is checked only when the rank is static. With a dynamic rank, an out-of-range axis
    // passes here and is caught later by evaluate_softmax.
    if (shape.rank().is_static())
        check_axis(shape.rank().get_length());
    // The output has the same element type and shape as the input.
    node.set_output_type(0, type, shape);
}

bool evaluate_softmax(TensorVector& outputs, const TensorVector& inputs, size_t axis, bool log) {
    const Tensor& in = inputs.at(0);
    // An axis at or beyond the rank makes this return false before the kernel runs. That includes
    // the sentinel that signed_axis returns.
    if (axis >= in.get_shape().size())
        return false;
    // dispatch_element_type chooses T from the input's element type among RealTypes, and its
    // result becomes the return value.
    return dispatch_element_type(RealTypes{}, in.get_element_type(), [&]<class T>() {
        Tensor& out = reference::prepare_output(outputs, 0, in.get_element_type(), in.get_shape());
        kernels::softmax(in.data<const T>(), out.data<T>(), in.get_shape(), axis, log);
    });
}

// A signed axis against the rank of the evaluated input; an out-of-range axis gives the rank,
// which evaluate_softmax refuses.
size_t signed_axis(int64_t axis, const Tensor& in) {
    const auto rank = static_cast<int64_t>(in.get_shape().size());
    // Example: with rank 3, axis -1 becomes 2, while axis 3 or -4 returns 3, which
    // evaluate_softmax refuses.
    if (axis < -rank || axis >= rank)
        return static_cast<size_t>(rank);
    return static_cast<size_t>(axis < 0 ? axis + rank : axis);
}

}  // namespace

namespace v1 {

Softmax::Softmax(const Output<Node>& arg, size_t axis) : Op({arg}), m_axis(axis) {
    constructor_validate_and_infer_types();
}

Softmax::~Softmax() = default;

void Softmax::validate_and_infer_types() {
    validate_softmax_like(*this, [this](int64_t rank) {
        // The v1 axis is unsigned, so only the upper limit is checked.
        NODE_VALIDATION_CHECK(this, m_axis < static_cast<uint64_t>(rank), "Reduction axis (", m_axis,
                              ") is out of bounds (argument shape: ", get_input_partial_shape(0), ").");
    });
}

bool Softmax::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("axis", m_axis);
    return true;
}

std::shared_ptr<Node> Softmax::clone_with_new_inputs(const OutputVector& inputs) const {
    // clone refuses any input count other than 1 instead of ignoring the extras.
    NODE_VALIDATION_CHECK(this, inputs.size() == 1, "Expected 1 input, got ", inputs.size(), ".");
    return std::make_shared<Softmax>(inputs[0], m_axis);
}

bool Softmax::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // An empty input list returns false before inputs.at(0) can throw.
    return !inputs.empty() && evaluate_softmax(outputs, inputs, m_axis, false);
}

bool Softmax::has_evaluate() const {
    // Evaluation is offered only when the input type is in RealTypes.
    return reference::input_type_in<RealTypes>(*this);
}

}  // namespace v1

namespace v8 {

Softmax::Softmax(const Output<Node>& arg, int64_t axis) : Op({arg}), m_axis(axis) {
    constructor_validate_and_infer_types();
}

Softmax::~Softmax() = default;

void Softmax::validate_and_infer_types() {
    // normalize_axis only validates the range here. Its result is discarded and m_axis stays
    // signed, so evaluate resolves it against the evaluated tensor's rank.
    validate_softmax_like(*this, [this](int64_t rank) { detail::normalize_axis(*this, m_axis, rank); });
}

bool Softmax::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("axis", m_axis);
    return true;
}

std::shared_ptr<Node> Softmax::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 1, "Expected 1 input, got ", inputs.size(), ".");
    return std::make_shared<Softmax>(inputs[0], m_axis);
}

bool Softmax::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // signed_axis resolves the signed axis against the actual tensor's rank at run time.
    return !inputs.empty() && evaluate_softmax(outputs, inputs, signed_axis(m_axis, inputs[0]), false);
}

bool Softmax::has_evaluate() const {
    return reference::input_type_in<RealTypes>(*this);
}

}  // namespace v8

namespace v5 {

LogSoftmax::LogSoftmax(const Output<Node>& arg, int64_t axis) : Op({arg}), m_axis(axis) {
    constructor_validate_and_infer_types();
}

LogSoftmax::~LogSoftmax() = default;

void LogSoftmax::validate_and_infer_types() {
    // LogSoftmax uses the same validation as v8 Softmax, with a signed axis that is resolved at
    // evaluation.
    validate_softmax_like(*this, [this](int64_t rank) { detail::normalize_axis(*this, m_axis, rank); });
}

bool LogSoftmax::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("axis", m_axis);
    return true;
}

std::shared_ptr<Node> LogSoftmax::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 1, "Expected 1 input, got ", inputs.size(), ".");
    return std::make_shared<LogSoftmax>(inputs[0], m_axis);
}

bool LogSoftmax::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // The log flag asks the kernel for log-softmax; everything else matches v8 Softmax.
    return !inputs.empty() && evaluate_softmax(outputs, inputs, signed_axis(m_axis, inputs[0]), true);
}

bool LogSoftmax::has_evaluate() const {
    return reference::input_type_in<RealTypes>(*this);
}

}  // namespace v5
}  // namespace qx::op

QX_REGISTER_OPERATION(qx::op::v1::Softmax, 1);
QX_REGISTER_OPERATION(qx::op::v8::Softmax, 8);
QX_REGISTER_OPERATION(qx::op::v5::LogSoftmax, 5);
