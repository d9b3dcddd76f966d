// GroupNormalization v12: validation over dynamic shapes, and evaluation through the group rows
// kernel (kernels::group_norm) in float or double.

#include "quorvix/op/group_normalization.hpp"

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/kernels/normalization.hpp"
#include "util/eval.hpp"

namespace qx::op::v12 {

GroupNormalization::GroupNormalization(const Output<Node>& data,
                                       const Output<Node>& scale,
                                       const Output<Node>& bias,
                                       int64_t num_groups,
                                       double epsilon)
    : Op({data, scale, bias}),
      m_num_groups(num_groups),
      m_epsilon(epsilon) {
    constructor_validate_and_infer_types();
}

GroupNormalization::~GroupNormalization() = default;

bool GroupNormalization::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("num_groups", m_num_groups);
    visitor.on_attribute("epsilon", m_epsilon);
    return true;
}

void GroupNormalization::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 3, "GroupNormalization takes 3 inputs; it has ", get_input_size(), ".");
    // num_groups also divides the channel count below and at evaluation, so it must be positive.
    NODE_VALIDATION_CHECK(this, m_num_groups > 0, "num_groups must be positive; it is ", m_num_groups, ".");
    NODE_VALIDATION_CHECK(this, m_epsilon >= 0, "epsilon must not be negative; it is ", m_epsilon, ".");
    element::Type type;
    for (size_t i = 0; i < 3; ++i)
        NODE_VALIDATION_CHECK(this, element::Type::merge(type, type, get_input_element_type(i)),
                              "Data, scale and bias must have one element type.");
    NODE_VALIDATION_CHECK(this, type.is_dynamic() || type.is_real(), "The data must be floating-point; it is ", type, ".");
    const PartialShape& data = get_input_partial_shape(0);
    NODE_VALIDATION_CHECK(this, data.rank().is_dynamic() || data.size() >= 2, "The data (", data,
                          ") needs a batch and a channel axis.");
    // Channels start from the data's axis 1, or dynamic, and each of scale and bias merges into
    // them, so a static length can come from any of the three.
    Dimension channels = data.rank().is_static() ? data[1] : Dimension::dynamic();
    for (size_t i = 1; i < 3; ++i) {
        const PartialShape& shape = get_input_partial_shape(i);
        // Rank compatibility with 1 lets an unknown rank through, and its length is then not
        // checked.
        NODE_VALIDATION_CHECK(this, shape.rank().compatible(1), "Scale and bias must be 1-D; input ", i, " is ", shape, ".");
        if (shape.rank().is_static())
            NODE_VALIDATION_CHECK(this, Dimension::merge(channels, channels, shape[0]), "Scale and bias must have one value per channel (",
                                  channels, "); input ", i, " is ", shape, ".");
    }
    // For example, 6 channels split into 3 groups of 2, but fail to split into 4 groups.
    NODE_VALIDATION_CHECK(this, channels.is_dynamic() || channels.get_length() % m_num_groups == 0, "The ", channels,
                          " channels do not split into ", m_num_groups, " groups.");
    PartialShape out = data;
    // The output keeps the data shape but takes the merged channel count, which may be static from
    // scale or bias when the data's was not.
    if (out.rank().is_static())
        out[1] = channels;
    set_output_type(0, type, out);
}

std::shared_ptr<Node> GroupNormalization::clone_with_new_inputs(const OutputVector& inputs) const {
    NODE_VALIDATION_CHECK(this, inputs.size() == 3, "GroupNormalization takes 3 inputs; ", inputs.size(), " given.");
    return std::make_shared<GroupNormalization>(inputs[0], inputs[1], inputs[2], m_num_groups, m_epsilon);
}

bool GroupNormalization::has_evaluate() const {
    const auto& type = get_input_element_type(0);
    return eval::is_float_computed(type) || type == element::f64;
}

bool GroupNormalization::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    // Unsupported types return false rather than throwing.
    if (inputs.size() != 3 || !has_evaluate())
        return false;
    const Shape& shape = inputs[0].get_shape();
    NODE_VALIDATION_CHECK(this, shape.size() >= 2, "The data ", shape, " needs a batch and a channel axis.");
    const size_t channels = shape[1], groups = static_cast<size_t>(m_num_groups);
    // These are rechecked on the concrete tensors, since shapes may have been dynamic at
    // validation: scale and bias must hold one value per channel.
    NODE_VALIDATION_CHECK(this, channels % groups == 0 && inputs[1].get_size() == channels && inputs[2].get_size() == channels,
                          "The data ", shape, " with scale ", inputs[1].get_shape(), " and bias ", inputs[2].get_shape(),
                          " does not split into ", groups, " groups of whole channels.");
    const auto& type = inputs[0].get_element_type();
    outputs.resize(1);
    // The output is shaped here, before eval::Output wraps it below.
    qx::prepare_output(outputs[0], type, shape);
    // spatial is the product of the axes after the channels: data [2, 6, 4, 5] gives 20 values per
    // channel.
    const size_t spatial = shape_size(Shape(shape.begin() + 2, shape.end()));
    // The dummy argument only fixes T: f64 data is computed in double, and every other accepted
    // type in float.
    const auto compute = [&](auto zero) {
        using T = decltype(zero);
        eval::Input<T> x(inputs[0]), scale(inputs[1]), bias(inputs[2]);
        eval::Output<T> y(outputs[0]);
        kernels::group_norm(x.data(), y.data(), scale.data(), bias.data(), shape[0], channels, groups, spatial, m_epsilon);
        y.commit();
    };
    if (type == element::f64)
        compute(double{});
    else
        compute(float{});
    return true;
}

}  // namespace qx::op::v12

QX_REGISTER_OPERATION(qx::op::v12::GroupNormalization, 12);
