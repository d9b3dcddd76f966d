#include "quorvix/op/reshape.hpp"

#include "../reference/data_movement.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "shape_ops_util.hpp"

namespace qx::op::v1 {
namespace {

Dimension product(const PartialShape& shape) {
    Dimension p(1);
    for (const auto& dim : shape)
        p *= dim;
    return p;
}

int64_t ceil_div(int64_t a, int64_t b) {
    return (a + b - 1) / b;
}

// The length of the -1 entry: the input's element count divided by the other entries'.
Dimension inferred_length(const Node* node, const PartialShape& in, const PartialShape& out) {
    if (in.rank().is_dynamic())
        return Dimension::dynamic();
    const Dimension total = product(in);
    const Dimension known = product(out);
    if (total.is_static() && known.is_static()) {
        const int64_t t = total.get_length(), k = known.get_length();
        if (k == 0) {
            NODE_VALIDATION_CHECK(node, t == 0, "Cannot infer the '-1' dimension of the output shape ", out,
                                  ": the other dimensions hold no elements, but the input shape ", in, " has ", t,
                                  ".");
            return Dimension(0);
        }
        NODE_VALIDATION_CHECK(node, t % k == 0, "Non-'-1' output dimensions do not evenly divide the input dimensions: ",
                              "input shape ", in, ", output shape ", out, ".");
        return Dimension(t / k);
    }
    const Interval& t = total.get_interval();
    const Interval& k = known.get_interval();
    if (k.get_min_val() == 0)
        return Dimension::dynamic();
    const int64_t lower = k.has_upper_bound() ? ceil_div(t.get_min_val(), k.get_max_val()) : 0;
    const int64_t upper = t.has_upper_bound() ? t.get_max_val() / k.get_min_val() : -1;
    return upper != -1 && lower > upper ? Dimension::dynamic() : Dimension(lower, upper);
}

// Output shape from the target values: 0 with special_zero copies the input dimension, -1 is
// inferred.
PartialShape shape_from_values(const Node* node,
                               const PartialShape& in,
                               const std::vector<int64_t>& target,
                               bool special_zero) {
    std::vector<Dimension> dims;
    int64_t minus_one = -1;
    for (size_t i = 0; i < target.size(); ++i) {
        const int64_t v = target[i];
        NODE_VALIDATION_CHECK(node, v >= -1, "Dim size cannot be less than -1; the output shape has ", v, ".");
        if (v == -1) {
            NODE_VALIDATION_CHECK(node, minus_one == -1, "More than one dimension has size of -1 (",
                                  minus_one, " and ", i, ").");
            minus_one = static_cast<int64_t>(i);
            dims.emplace_back(1);
        } else if (v == 0 && special_zero) {
            if (in.rank().is_dynamic()) {
                dims.push_back(Dimension::dynamic());
            } else {
                NODE_VALIDATION_CHECK(node, i < in.size(), "Shape input entry ", i,
                                      " is 0 with special_zero, but the input has rank ", in.rank(), ".");
                dims.push_back(in[i]);
            }
        } else {
            dims.emplace_back(v);
        }
    }
    PartialShape out(dims);
    if (minus_one >= 0) {
        out[minus_one] = inferred_length(node, in, out);
    } else if (in.rank().is_static()) {
        const Dimension total = product(in), result = product(out);
        NODE_VALIDATION_CHECK(node, !total.is_static() || !result.is_static() || total == result,
                              "Requested output shape ", out, " is incompatible with input shape ", in, ".");
    }
    return out;
}

}  // namespace

Reshape::Reshape(const Output<Node>& data, const Output<Node>& target_shape, bool special_zero)
    : Op({data, target_shape}),
      m_special_zero(special_zero) {
    constructor_validate_and_infer_types();
}

Reshape::~Reshape() = default;

void Reshape::validate_and_infer_types() {
    shape_ops::check_integer_list(this, 1, "shape", true);
    const PartialShape& in = get_input_partial_shape(0);
    PartialShape out = PartialShape::dynamic();
    PartialShape bounds;
    if (const auto values = shape_ops::constant_input(this, 1)) {
        out = shape_from_values(this, in, *values, m_special_zero);
    } else if (shape_ops::input_as_partial_shape(this, 1, bounds)) {
        // Entries that may be 0 with special_zero stand for an input dimension: unknown here.
        for (size_t i = 0; i < bounds.size(); ++i) {
            if (!m_special_zero || bounds[i].get_min_length() > 0)
                continue;
            bounds[i] = bounds[i] == Dimension(0) && in.rank().is_static() && i < in.size() ? in[i]
                                                                                             : Dimension::dynamic();
        }
        out = bounds;
    }
    set_output_type(0, get_input_element_type(0), out);
}

bool Reshape::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("special_zero", m_special_zero);
    return true;
}

std::shared_ptr<Node> Reshape::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<Reshape>(inputs.at(0), inputs.at(1), m_special_zero);
}

bool Reshape::has_evaluate() const {
    return get_input_element_type(1).is_integral_number();
}

bool Reshape::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor& data = inputs.at(0);
    const PartialShape shape =
        shape_from_values(this, data.get_shape(), shape_ops::values_i64(inputs.at(1)), m_special_zero);
    outputs.resize(1);
    reference::copy_elements(data, shape_ops::prepare_output(outputs[0], data.get_element_type(), shape.to_shape()));
    return true;
}

bool Reshape::evaluate_lower(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, false, {0});
}

bool Reshape::evaluate_upper(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, true, {0});
}

bool Reshape::evaluate_symbol(TensorSymbolVector& output_symbols) const {
    return shape_ops::evaluate_symbols(this, output_symbols, {0});
}

}  // namespace qx::op::v1

QX_REGISTER_OPERATION(qx::op::v1::Reshape, 1);
