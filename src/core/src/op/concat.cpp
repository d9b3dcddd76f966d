/*
 * Joins its inputs end to end along one axis. concat_shape computes the joined shape for both
 * validate_and_infer_types, which passes partial shapes, and evaluate, which passes concrete ones,
 * and it reports the axis counted from the front. Validation stores that axis in m_concat_axis,
 * and keeps the raw attribute there while no input has a known rank. evaluate tries
 * kernels::concat first and falls back to reference::concat when that returns false. The bound and
 * symbol methods pass every input index to the shape_ops helpers.
 */
#include "quorvix/op/concat.hpp"

#include <numeric>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/kernels/concat.hpp"
#include "quorvix/reference/data_movement.hpp"
#include "shape_ops_util.hpp"

namespace qx::op::v0 {
namespace {

// The joined shape and the axis counted from the front (-1 while no rank is known).
PartialShape concat_shape(const Node* node, const std::vector<PartialShape>& shapes, int64_t axis, int64_t& concat_axis) {
    PartialShape out = PartialShape::dynamic();
    // Summed over all inputs: lengths 2 and 3 give 5, and any input of unknown rank makes the sum
    // dynamic.
    Dimension length(0);
    concat_axis = -1;
    for (const auto& shape : shapes) {
        if (shape.rank().is_dynamic()) {
            length += Dimension::dynamic();
            continue;
        }
        const int64_t rank = static_cast<int64_t>(shape.size());
        NODE_VALIDATION_CHECK(node, rank > 0, "Scalars cannot be concatenated.");
        concat_axis = shape_ops::normalize_axis(node, axis, rank);
        PartialShape others = shape;
        length += shape[concat_axis];
        // The axis is blanked before merging, so inputs may differ in length there while every
        // other dimension, and the rank, must agree.
        others[concat_axis] = Dimension::dynamic();
        NODE_VALIDATION_CHECK(node, PartialShape::merge_into(out, others),
                              "Argument shapes are inconsistent; they must have the same rank, and must have equal "
                              "dimension everywhere except on the concatenation axis (axis ",
                              axis, ").");
    }
    // When no input has a known rank, the result stays fully dynamic.
    if (concat_axis >= 0)
        out[concat_axis] = length;
    return out;
}

std::vector<size_t> all_inputs(const Node* node) {
    std::vector<size_t> all(node->get_input_size());
    std::iota(all.begin(), all.end(), size_t{0});
    return all;
}

}  // namespace

// m_concat_axis starts as the raw attribute and is replaced by the axis counted from the front
// once validation finds a ranked input.
Concat::Concat(const OutputVector& args, int64_t axis) : Op(args), m_axis(axis), m_concat_axis(axis) {
    constructor_validate_and_infer_types();
}

Concat::Concat(const NodeVector& args, int64_t axis) : Concat(as_output_vector(args), axis) {}

Concat::~Concat() = default;

void Concat::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() >= 1, "At least one argument required.");
    element::Type type = element::dynamic;
    std::vector<PartialShape> shapes;
    for (size_t i = 0; i < get_input_size(); ++i) {
        NODE_VALIDATION_CHECK(this, element::Type::merge(type, type, get_input_element_type(i)),
                              "Argument element types are inconsistent.");
        shapes.push_back(get_input_partial_shape(i));
    }
    int64_t concat_axis = -1;
    const PartialShape out = concat_shape(this, shapes, m_axis, concat_axis);
    m_concat_axis = concat_axis >= 0 ? concat_axis : m_axis;
    set_output_type(0, type, out);
}

bool Concat::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("axis", m_axis);
    return true;
}

std::shared_ptr<Node> Concat::clone_with_new_inputs(const OutputVector& inputs) const {
    return std::make_shared<Concat>(inputs, m_axis);
}

bool Concat::has_evaluate() const {
    return true;
}

bool Concat::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    std::vector<PartialShape> shapes;
    for (const auto& input : inputs) {
        NODE_VALIDATION_CHECK(this, input.get_element_type() == inputs.at(0).get_element_type(),
                              "Argument element types are inconsistent.");
        shapes.emplace_back(input.get_shape());
    }
    int64_t axis = -1;
    const Shape shape = concat_shape(this, shapes, m_axis, axis).to_shape();
    outputs.resize(1);
    Tensor& out = qx::prepare_output(outputs[0], inputs.at(0).get_element_type(), shape);
    // When kernels::concat returns false, the copy is handed to reference::concat.
    if (!kernels::concat(inputs, out, static_cast<size_t>(axis)))
        reference::concat(inputs, out, static_cast<size_t>(axis));
    return true;
}

bool Concat::evaluate_lower(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, false, all_inputs(this));
}

bool Concat::evaluate_upper(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, true, all_inputs(this));
}

bool Concat::evaluate_symbol(TensorSymbolVector& output_symbols) const {
    return shape_ops::evaluate_symbols(this, output_symbols, all_inputs(this));
}

}  // namespace qx::op::v0

QX_REGISTER_OPERATION(qx::op::v0::Concat, 1);
