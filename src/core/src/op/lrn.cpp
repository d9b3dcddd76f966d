// LRN v0: validation over dynamic shapes, evaluation through kernels::lrn in float or double.

#include "quorvix/op/lrn.hpp"

#include "axis_util.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/kernels/normalization.hpp"
#include "util/eval.hpp"

namespace qx::op::v0 {

LRN::LRN(const Output<Node>& data, const Output<Node>& axes, double alpha, double beta, double bias, size_t size)
    : Op({data, axes}),
      m_alpha(alpha),
      m_beta(beta),
      m_bias(bias),
      m_size(size) {
    constructor_validate_and_infer_types();
}

LRN::~LRN() = default;

bool LRN::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("alpha", m_alpha);
    visitor.on_attribute("beta", m_beta);
    visitor.on_attribute("bias", m_bias);
    visitor.on_attribute("size", m_size);
    return true;
}

void LRN::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 2, "LRN takes 2 inputs; it has ", get_input_size(), ".");
    // A size of 0 is rejected.
    NODE_VALIDATION_CHECK(this, m_size > 0, "size must be positive; it is ", m_size, ".");
    const auto& type = get_input_element_type(0);
    // A dynamic type passes so that validation can run before the type is known. has_evaluate
    // narrows the types further, to the float-computed types and f64.
    NODE_VALIDATION_CHECK(this, type.is_dynamic() || type.is_real(), "The data must be floating-point; it is ", type, ".");
    op::detail::validate_axes_input(*this, 1);
    const PartialShape& shape = get_input_partial_shape(0);
    // Axes are normalized against the rank only when they are a constant and the rank is static.
    // Otherwise evaluate resolves them from the tensor through axes_from_tensor.
    if (const auto axes = op::detail::constant_input_values(*this, 1); axes && shape.rank().is_static())
        op::detail::normalize_axes(*this, *axes, shape.rank().get_length());
    // The output keeps the data's type and shape.
    set_output_type(0, type, shape);
}

std::shared_ptr<Node> LRN::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 2, "LRN takes 2 inputs; ", inputs.size(), " given.");
    return std::make_shared<LRN>(inputs[0], inputs[1], m_alpha, m_beta, m_bias, m_size);
}

bool LRN::has_evaluate() const {
    const auto& type = get_input_element_type(0);
    // Every type that is_float_computed accepts is computed in float, and only f64 runs in double.
    return eval::is_float_computed(type) || type == element::f64;
}

bool LRN::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Returns false rather than throwing for a wrong input count or an unsupported type.
    if (inputs.size() != 2 || !has_evaluate())
        return false;
    const Shape& shape = inputs[0].get_shape();
    const auto axes = op::detail::axes_from_tensor(inputs[1], shape.size());
    // Axes outside the data's rank throw here instead of returning false.
    NODE_VALIDATION_CHECK(this, axes.has_value(), "The axes do not lie within the data's rank ", shape.size(), ".");
    const auto& type = inputs[0].get_element_type();
    outputs.resize(1);
    qx::prepare_output(outputs[0], type, shape);
    // The generic lambda takes its compute type from the dummy argument: compute(double{})
    // instantiates the kernel for double, and compute(float{}) for float.
    const auto compute = [&](auto zero) {
        using T = decltype(zero);
        eval::Input<T> x(inputs[0]);
        eval::Output<T> y(outputs[0]);
        kernels::lrn(x.data(), y.data(), shape, *axes, m_alpha, m_beta, m_bias, m_size);
        y.commit();
    };
    // f64 stays in double. Every other type that has_evaluate accepted is computed in float.
    if (type == element::f64)
        compute(double{});
    else
        compute(float{});
    return true;
}

}  // namespace qx::op::v0

QX_REGISTER_OPERATION(qx::op::v0::LRN, 1);
