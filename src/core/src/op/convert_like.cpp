/*
 * Implements ConvertLike, which converts its first input to the element type of its second and
 * keeps the first input's shape. Only the second input's element type is used. A string may only
 * convert to a string, and both types must be static for evaluation.
 */
#include "quorvix/op/convert_like.hpp"

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/base/element_convert.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/reference/data_movement.hpp"

namespace qx::op::v1 {
namespace {

bool convertible(const element::Type& from, const element::Type& to) {
    // Unlike the check in validation, this one fails on a dynamic type; validate_and_infer_types
    // lets dynamic types through before calling it.
    return from.is_static() && to.is_static() && (from == to || (from != element::string && to != element::string));
}

}  // namespace

ConvertLike::ConvertLike(const Output<Node>& data, const Output<Node>& like) : Op({data, like}) {
    constructor_validate_and_infer_types();
}

ConvertLike::~ConvertLike() = default;

void ConvertLike::validate_and_infer_types() {
    const element::Type& from = get_input_element_type(0);
    const element::Type& to = get_input_element_type(1);
    NODE_VALIDATION_CHECK(this, from.is_dynamic() || to.is_dynamic() || convertible(from, to), "Cannot convert ",
                          from, " to ", to, ".");
    // The output takes the type of input 1 and the partial shape of input 0.
    set_output_type(0, to, get_input_partial_shape(0));
}

bool ConvertLike::visit_attributes(AttributeVisitor&) {
    return true;
}

std::shared_ptr<Node> ConvertLike::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<ConvertLike>(inputs.at(0), inputs.at(1));
}

bool ConvertLike::has_evaluate() const {
    return convertible(get_input_element_type(0), get_input_element_type(1));
}

bool ConvertLike::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Input 0 goes through reference::dense before its data() is read as one run of elements.
    const Tensor data = reference::dense(inputs.at(0));
    const element::Type& to = inputs.at(1).get_element_type();
    if (!convertible(data.get_element_type(), to))
        return false;
    outputs.resize(1);
    Tensor& out = qx::prepare_output(outputs[0], to, data.get_shape());
    // Same-type input is copied; any other pair is converted by element::convert_elements.
    if (data.get_element_type() == to)
        reference::copy_elements(data, out);
    else
        element::convert_elements(data.data(), data.get_element_type(), out.data(), to, data.get_size());
    return true;
}

}  // namespace qx::op::v1

QX_REGISTER_OPERATION(qx::op::v1::ConvertLike, 1);
