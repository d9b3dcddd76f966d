/*
 * Inserts size-1 dimensions at the given axes, which are normalized against the output rank. Shape
 * inference gives the exact shape when the axes are constant, and only the rank when just the
 * axes' shape is static. Evaluate copies the elements unchanged into the new shape, and bounds and
 * symbols come from the data input alone.
 */
#include "quorvix/op/unsqueeze.hpp"

#include <set>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/reference/data_movement.hpp"
#include "shape_ops_util.hpp"

namespace qx::op::v0 {
namespace {

// Example: input [3,4] with axes {0,-1} gives rank 4 and positions {0,3}, so the result is
// [1,3,4,1]. An axis given twice is refused, since it would add only one dimension.
PartialShape unsqueeze_shape(const Node* node, const PartialShape& in, const std::vector<int64_t>& axes) {
    const int64_t rank = static_cast<int64_t>(in.size() + axes.size());
    std::set<int64_t> positions;
    for (int64_t axis : shape_ops::normalize_axes(node, axes, rank))
        NODE_VALIDATION_CHECK(node, positions.insert(axis).second, "Axis ", axis, " is given more than once.");
    std::vector<Dimension> dims;
    auto next = in.begin();
    for (int64_t i = 0; i < rank; ++i)
        dims.push_back(positions.count(i) ? Dimension(1) : *next++);
    return PartialShape(dims);
}

}  // namespace

Unsqueeze::Unsqueeze(const Output<Node>& data, const Output<Node>& axes) : Op({data, axes}) {
    constructor_validate_and_infer_types();
}

Unsqueeze::~Unsqueeze() = default;

void Unsqueeze::validate_and_infer_types() {
    shape_ops::check_integer_list(this, 1, "axes", true);
    const PartialShape& in = get_input_partial_shape(0);
    const PartialShape& axes_shape = get_input_partial_shape(1);
    PartialShape out = PartialShape::dynamic();
    if (in.rank().is_static()) {
        if (const auto axes = shape_ops::constant_input(this, 1)) {
            out = unsqueeze_shape(this, in, *axes);
        } else if (axes_shape.is_static()) {
            // Without constant axes the output rank is still the input rank plus the number of
            // axis values.
            out = PartialShape::dynamic(static_cast<int64_t>(in.size() + shape_size(axes_shape.get_shape())));
        }
    }
    set_output_type(0, get_input_element_type(0), out);
}

bool Unsqueeze::visit_attributes(AttributeVisitor&) {
    return true;
}

std::shared_ptr<Node> Unsqueeze::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<Unsqueeze>(inputs.at(0), inputs.at(1));
}

bool Unsqueeze::has_evaluate() const {
    // Only the axes' type is checked, because evaluate copies the data whatever its element type.
    return get_input_element_type(1).is_integral_number();
}

Shape Unsqueeze::output_shape(const TensorVector& inputs) const {
    return unsqueeze_shape(this, inputs.at(0).get_shape(), shape_ops::values_i64(inputs.at(1))).to_shape();
}

bool Unsqueeze::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor& data = inputs.at(0);
    const Shape out = output_shape(inputs);
    outputs.resize(1);
    reference::copy_elements(data, qx::prepare_output(outputs[0], data.get_element_type(), out));
    return true;
}

bool Unsqueeze::evaluate_lower(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, false, {0});
}

bool Unsqueeze::evaluate_upper(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, true, {0});
}

bool Unsqueeze::evaluate_symbol(TensorSymbolVector& output_symbols) const {
    return shape_ops::evaluate_symbols(this, output_symbols, {0});
}

}  // namespace qx::op::v0

QX_REGISTER_OPERATION(qx::op::v0::Unsqueeze, 1);
