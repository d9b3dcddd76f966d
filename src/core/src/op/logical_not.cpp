/*
 * Defines the v1 LogicalNot node, which flips each element of one boolean tensor. Validation only
 * needs a type compatible with boolean and copies the input's partial shape to the output.
 * Evaluation and has_evaluate demand exactly boolean. Evaluation writes 1 where a byte is 0 and 0
 * everywhere else.
 */
#include "quorvix/op/logical_not.hpp"

#include "quorvix/core/opset.hpp"
#include "quorvix/op/util/elementwise_args.hpp"
#include "../reference/binary_elementwise.hpp"

namespace qx::op::v1 {

LogicalNot::LogicalNot(const Output<Node>& arg) : Op({arg}) {
    constructor_validate_and_infer_types();
}

void LogicalNot::validate_and_infer_types() {
    const element::Type& type = get_input_element_type(0);
    // This uses compatible() rather than ==, so validation is looser than evaluate and
    // has_evaluate, which both require exactly element::boolean.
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
    // A wrong input count, a missing output or a non-boolean input is reported by returning false
    // instead of throwing.
    if (inputs.size() != 1 || outputs.empty() || inputs[0].get_element_type() != element::boolean)
        return false;
    // The loop below indexes bytes flat from 0 to get_size(), so it reads the tensor that
    // reference::dense returns rather than inputs[0] directly.
    const Tensor in = reference::dense(inputs[0]);
    Tensor& out = op::util::prepare_output(outputs[0], element::boolean, in.get_shape());
    const auto* src = static_cast<const char*>(in.data());
    auto* dst = static_cast<char*>(out.data());
    for (size_t i = 0, n = in.get_size(); i < n; ++i)
        dst[i] = src[i] == 0;
    return true;
}

bool LogicalNot::has_evaluate() const {
    return get_input_element_type(0) == element::boolean;
}

}  // namespace qx::op::v1

QX_REGISTER_OPERATION(qx::op::v1::LogicalNot, 1);
