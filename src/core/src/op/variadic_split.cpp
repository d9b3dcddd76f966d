/*
 * Implements VariadicSplit, which cuts the data input along one axis into parts whose lengths come
 * from split_lengths; at most one length may be -1, meaning the remainder. part_shapes does the
 * shape work for both type inference and evaluation. In type inference, axis and lengths are used
 * only when constant, and unknown values leave dimensions dynamic; in evaluation they are read
 * from the input tensors. The output count is the element count of split_lengths, so its shape
 * must be static. Evaluation tries kernels::split and falls back to reference::split.
 */
#include "quorvix/op/variadic_split.hpp"

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/kernels/concat.hpp"
#include "quorvix/reference/data_movement.hpp"
#include "shape_ops_util.hpp"

namespace qx::op::v1 {
namespace {

// The shape of each of `count` parts; `axis` and `lengths` are empty when unknown.
std::vector<PartialShape> part_shapes(const Node* node,
                                      const PartialShape& in,
                                      const std::optional<std::vector<int64_t>>& axis,
                                      const std::optional<std::vector<int64_t>>& lengths,
                                      size_t count) {
    // With dynamic rank nothing is known about any part.
    if (in.rank().is_dynamic())
        return std::vector<PartialShape>(count, PartialShape::dynamic());
    // With the axis unknown, any dimension could be the split one, so only the rank survives.
    if (!axis)
        return std::vector<PartialShape>(count, PartialShape::dynamic(in.rank()));
    const int64_t a = shape_ops::normalize_axis(node, axis->at(0), static_cast<int64_t>(in.size()));
    // Every part starts as a copy of the input shape, and only axis a is rewritten below.
    std::vector<PartialShape> out(count, in);
    if (!lengths) {
        // With the lengths unknown, each part keeps all dimensions except the split one.
        for (auto& shape : out)
            shape[a] = Dimension::dynamic();
        return out;
    }
    int64_t sum = 0;
    int64_t rest = -1;
    for (size_t i = 0; i < count; ++i) {
        const int64_t length = lengths->at(i);
        NODE_VALIDATION_CHECK(node, length >= -1, "Invalid value ", length, " in 'split_lengths' at index ", i, ".");
        // A second -1 is rejected because the remainder could not be split between two parts.
        if (length == -1) {
            NODE_VALIDATION_CHECK(node, rest == -1, "Cannot infer split with multiple -1 values at ", rest, " and ",
                                  i, ".");
            rest = static_cast<int64_t>(i);
        } else {
            sum += length;
            out[i][a] = Dimension(length);
        }
    }
    const Dimension& dim = in[a];
    if (rest >= 0) {
        // An unbounded axis cannot be exceeded, so only a known maximum is checked against the
        // sum.
        NODE_VALIDATION_CHECK(node, dim.get_max_length() < 0 || sum <= dim.get_max_length(),
                              "Total length of splits: ", sum, " exceeds the length of the chosen axis: ", dim);
        // The remainder part gets the axis length minus the known lengths, computed with Dimension
        // arithmetic.
        out[rest][a] = dim - Dimension(sum);
    } else {
        // Without a -1 part the sum must lie in the axis interval; e.g. axis [4, 8] accepts sum 6.
        NODE_VALIDATION_CHECK(node, dim.get_interval().contains(sum), "Total length of splits: ", sum,
                              " must match the length of the chosen axis: ", dim);
    }
    return out;
}

size_t part_count(const Node* node) {
    const PartialShape& shape = node->get_input_partial_shape(2);
    NODE_VALIDATION_CHECK(node, shape.is_static(), "The length of 'split_lengths' must be known; its shape is ",
                          shape, ".");
    // The number of outputs is the element count of split_lengths, whatever its rank.
    return shape_size(shape.get_shape());
}

}  // namespace

VariadicSplit::VariadicSplit(const Output<Node>& data, const Output<Node>& axis, const Output<Node>& split_lengths)
    : Op({data, axis, split_lengths}) {
    constructor_validate_and_infer_types();
}

VariadicSplit::~VariadicSplit() = default;

void VariadicSplit::validate_and_infer_types() {
    shape_ops::check_integer_scalar(this, 1, "axis");
    shape_ops::check_integer_list(this, 2, "split_lengths", false);
    // The count is found before the outputs are sized, because part_shapes needs it.
    const size_t count = part_count(this);
    const auto shapes = part_shapes(this, get_input_partial_shape(0), shape_ops::constant_input(this, 1),
                                    shape_ops::constant_input(this, 2), count);
    set_output_size(count);
    for (size_t i = 0; i < count; ++i)
        set_output_type(i, get_input_element_type(0), shapes[i]);
}

bool VariadicSplit::visit_attributes(AttributeVisitor&) {
    return true;
}

std::shared_ptr<Node> VariadicSplit::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<VariadicSplit>(inputs.at(0), inputs.at(1), inputs.at(2));
}

bool VariadicSplit::has_evaluate() const {
    // Evaluation reads axis and lengths as integers, so other element types report no evaluate.
    return get_input_element_type(1).is_integral_number() && get_input_element_type(2).is_integral_number();
}

bool VariadicSplit::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor& data = inputs.at(0);
    const auto axis = shape_ops::values_i64(inputs.at(1));
    const auto lengths = shape_ops::values_i64(inputs.at(2));
    // Here the count comes from the actual lengths tensor rather than from the input shape.
    const auto shapes = part_shapes(this, data.get_shape(), axis, lengths, lengths.size());
    outputs.resize(lengths.size());
    for (size_t i = 0; i < lengths.size(); ++i)
        qx::prepare_output(outputs[i], data.get_element_type(), shapes[i].to_shape());
    const auto along = static_cast<size_t>(
        shape_ops::normalize_axis(this, axis.at(0), static_cast<int64_t>(data.get_shape().size())));
    // When kernels::split returns false, the reference split produces the outputs instead.
    if (!kernels::split(data, outputs, along))
        reference::split(data, outputs, along);
    return true;
}

bool VariadicSplit::evaluate_lower(TensorVector& output_values) const {
    // Both bound methods call one helper and differ only in the flag selecting the upper bound.
    return shape_ops::evaluate_bound(this, output_values, false, {0});
}

bool VariadicSplit::evaluate_upper(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, true, {0});
}

bool VariadicSplit::evaluate_symbol(TensorSymbolVector& output_symbols) const {
    return shape_ops::evaluate_symbols(this, output_symbols, {0});
}

}  // namespace qx::op::v1

// Makes VariadicSplit part of every opset from 1 up.
QX_REGISTER_OPERATION(qx::op::v1::VariadicSplit, 1);
