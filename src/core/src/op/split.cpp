/*
 * Splits one tensor into num_splits equal parts along an axis that the second input gives. Shape
 * inference and evaluation both use part_shape, so the even-division check and the part length are
 * computed in one place. Inference can use the axis only when that input is constant; otherwise
 * only the rank is kept. Evaluation gives every output the part shape, then tries kernels::split
 * and uses reference::split when that returns false.
 */
#include "quorvix/op/split.hpp"

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/kernels/concat.hpp"
#include "quorvix/reference/data_movement.hpp"
#include "shape_ops_util.hpp"

namespace qx::op::v1 {
namespace {

// The shape of each part; `axis` is empty when unknown.
PartialShape part_shape(const Node* node, const PartialShape& in, const std::optional<std::vector<int64_t>>& axis,
                        size_t num_splits) {
    if (in.rank().is_dynamic())
        return PartialShape::dynamic();
    if (!axis)
        return PartialShape::dynamic(in.rank());
    PartialShape out = in;
    // normalize_axis maps a possibly negative axis into the input's rank before the dimension is
    // taken by reference, so the edits below change only that axis of the copy `out`. Only the
    // first value of the axis input is used.
    Dimension& dim = out[shape_ops::normalize_axis(node, axis->at(0), static_cast<int64_t>(in.size()))];
    const int64_t n = static_cast<int64_t>(num_splits);
    if (dim.is_static()) {
        NODE_VALIDATION_CHECK(node, dim.get_length() % n == 0, "Dimension of data input shape along 'axis': ",
                              dim.get_length(), " must be evenly divisible by 'num_splits' attribute value: ", n);
        // Example: a length of 12 with num_splits 3 gives parts of length 4, and a length of 10
        // with 3 fails the check above.
        dim = Dimension(dim.get_length() / n);
    } else {
        const Interval& range = dim.get_interval();
        // A dynamic length can only take values that divide evenly, so the lower bound rounds up
        // and the upper bound rounds down: the interval [5, 20] with n = 3 gives [2, 6]. With no
        // upper bound the part has none either (-1).
        dim = Dimension((range.get_min_val() + n - 1) / n, range.has_upper_bound() ? range.get_max_val() / n : -1);
    }
    return out;
}

}  // namespace

Split::Split(const Output<Node>& data, const Output<Node>& axis, size_t num_splits)
    : Op({data, axis}),
      m_num_splits(num_splits) {
    constructor_validate_and_infer_types();
}

Split::~Split() = default;

void Split::validate_and_infer_types() {
    // Zero is refused here, before part_shape divides by num_splits.
    NODE_VALIDATION_CHECK(this, m_num_splits > 0, "Attribute 'num_splits' must be greater than zero; it is ",
                          m_num_splits, ".");
    shape_ops::check_integer_scalar(this, 1, "axis");
    const PartialShape out =
        part_shape(this, get_input_partial_shape(0), shape_ops::constant_input(this, 1), m_num_splits);
    // The attribute sets the output count, and every output gets the same element type and part
    // shape.
    set_output_size(m_num_splits);
    for (size_t i = 0; i < m_num_splits; ++i)
        set_output_type(i, get_input_element_type(0), out);
}

bool Split::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("num_splits", m_num_splits);
    return true;
}

std::shared_ptr<Node> Split::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<Split>(inputs.at(0), inputs.at(1), m_num_splits);
}

bool Split::has_evaluate() const {
    return get_input_element_type(1).is_integral_number();
}

bool Split::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor& data = inputs.at(0);
    const auto axis = shape_ops::values_i64(inputs.at(1));
    // With concrete shapes part_shape returns a static shape, so to_shape succeeds; an uneven axis
    // length fails the same validation check here.
    const Shape shape = part_shape(this, data.get_shape(), axis, m_num_splits).to_shape();
    outputs.resize(m_num_splits);
    for (auto& output : outputs)
        qx::prepare_output(output, data.get_element_type(), shape);
    // The axis is normalized against the part shape, which has the same rank as the data.
    const auto along =
        static_cast<size_t>(shape_ops::normalize_axis(this, axis.at(0), static_cast<int64_t>(shape.size())));
    // When kernels::split returns false it has not handled the case, and reference::split does the
    // copy instead.
    if (!kernels::split(data, outputs, along))
        reference::split(data, outputs, along);
    return true;
}

bool Split::evaluate_lower(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, false, {0});
}

bool Split::evaluate_upper(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, true, {0});
}

bool Split::evaluate_symbol(TensorSymbolVector& output_symbols) const {
    return shape_ops::evaluate_symbols(this, output_symbols, {0});
}

}  // namespace qx::op::v1

QX_REGISTER_OPERATION(qx::op::v1::Split, 1);
