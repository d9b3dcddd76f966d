/*
 * Removes axes of length 1 from a tensor: either every such axis when only data is given, or the
 * axes named by a second input. SqueezeBase holds all shape inference and evaluation, while v0 and
 * v15 only build nodes, and v15 also carries allow_axis_skip. squeeze_axes takes its skip argument
 * from skips_axes(). The same squeeze_all and squeeze_axes run at inference on partial shapes and
 * at evaluation on concrete shapes, so the two agree. Removing length-1 axes leaves the element
 * order unchanged, so evaluation is a plain element copy into the new shape.
 */
#include "quorvix/op/squeeze.hpp"

#include <set>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/reference/data_movement.hpp"
#include "shape_ops_util.hpp"

namespace qx::op {
namespace util {
namespace {

// Without axes: every axis of length 1 goes; a dynamic axis that may be 1 leaves the rank unknown.
PartialShape squeeze_all(const PartialShape& in) {
    std::vector<Dimension> dims;
    for (const auto& dim : in) {
        if (dim == Dimension(1))
            continue;
        // Example: [2, 1, 3] becomes [2, 3], but [2, {1..4}, 3] gives a fully dynamic result
        // because nobody knows yet whether the middle axis goes. A dynamic axis whose interval
        // excludes 1, such as {2..4}, is kept.
        if (dim.get_interval().contains(1))
            return PartialShape::dynamic();
        dims.push_back(dim);
    }
    return PartialShape(dims);
}

PartialShape squeeze_axes(const Node* node, const PartialShape& in, const std::vector<int64_t>& axes, bool skip) {
    // Axes are normalized against the input rank, and the set then drops duplicates. So for rank 3
    // both -1 and 2 name axis 2, and that axis is removed once.
    const auto normalized = shape_ops::normalize_axes(node, axes, static_cast<int64_t>(in.size()));
    const std::set<int64_t> chosen(normalized.begin(), normalized.end());
    std::vector<Dimension> dims;
    for (size_t i = 0; i < in.size(); ++i) {
        const Dimension& dim = in[i];
        if (!chosen.count(static_cast<int64_t>(i))) {
            dims.push_back(dim);
            continue;
        }
        // An axis known to be 1 is always removed, with or without skip.
        if (dim == Dimension(1))
            continue;
        const bool may_be_one = dim.get_interval().contains(1);
        // With skip, a named axis that cannot be 1 stays. If it might be 1, nobody knows whether
        // it stays, so the whole rank becomes dynamic.
        if (skip) {
            if (may_be_one)
                return PartialShape::dynamic();
            dims.push_back(dim);
            continue;
        }
        // Without skip, naming an axis that cannot be 1 is an error, e.g. an axis of static length
        // 3.
        NODE_VALIDATION_CHECK(node, may_be_one, "Only axes of length 1 can be squeezed; axis ", i, " has length ",
                              dim, ".");
        // A dynamic axis named for squeezing is taken to be 1.
    }
    return PartialShape(dims);
}

}  // namespace

SqueezeBase::~SqueezeBase() = default;

void SqueezeBase::validate_and_infer_types() {
    NODE_VALIDATION_CHECK(this, get_input_size() == 1 || get_input_size() == 2,
                          "Squeeze takes data and optional axes; it has ", get_input_size(), " inputs.");
    const PartialShape& in = get_input_partial_shape(0);
    PartialShape out = PartialShape::dynamic();
    // With data only, every length-1 axis is squeezed when the rank is known; with a dynamic rank
    // the output stays fully dynamic.
    if (get_input_size() == 1) {
        if (in.rank().is_static())
            out = squeeze_all(in);
    } else {
        // With axes, the shape is inferred only when the axes input is constant and the data rank
        // is static; otherwise the output is fully dynamic.
        shape_ops::check_integer_list(this, 1, "axes", true);
        const auto axes = shape_ops::constant_input(this, 1);
        if (axes && in.rank().is_static())
            out = squeeze_axes(this, in, *axes, skips_axes());
    }
    set_output_type(0, get_input_element_type(0), out);
}

bool SqueezeBase::has_evaluate() const {
    // When the axes input is present, it must be integral for evaluation to be offered.
    return get_input_size() == 1 || get_input_element_type(1).is_integral_number();
}

// Runs the same inference on concrete shapes. With static dimensions neither function can return a
// dynamic rank, so to_shape does not fail.
Shape SqueezeBase::output_shape(const TensorVector& inputs) const {
    const PartialShape in(inputs.at(0).get_shape());
    const PartialShape out = inputs.size() == 1
                                 ? squeeze_all(in)
                                 : squeeze_axes(this, in, shape_ops::values_i64(inputs[1]), skips_axes());
    return out.to_shape();
}

bool SqueezeBase::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor& data = inputs.at(0);
    const Shape out = output_shape(inputs);
    outputs.resize(1);
    // Because removing length-1 axes does not reorder elements, the data is copied element by
    // element into an output of the squeezed shape.
    reference::copy_elements(data, qx::prepare_output(outputs[0], data.get_element_type(), out));
    return true;
}

bool SqueezeBase::evaluate_lower(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, false, {0});
}

bool SqueezeBase::evaluate_upper(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, true, {0});
}

bool SqueezeBase::evaluate_symbol(TensorSymbolVector& output_symbols) const {
    return shape_ops::evaluate_symbols(this, output_symbols, {0});
}

}  // namespace util

namespace v0 {

Squeeze::Squeeze(const Output<Node>& data) : SqueezeBase({data}) {
    constructor_validate_and_infer_types();
}

Squeeze::Squeeze(const Output<Node>& data, const Output<Node>& axes) : SqueezeBase({data, axes}) {
    constructor_validate_and_infer_types();
}

Squeeze::~Squeeze() = default;

// v0 Squeeze has no attributes to visit.
bool Squeeze::visit_attributes(AttributeVisitor&) {
    return true;
}

std::shared_ptr<Node> Squeeze::clone_with_new_inputs(const OutputVector& inputs) const {
    // The input count picks the constructor, so a clone keeps the data-only or data-and-axes form.
    return inputs.size() == 1 ? std::make_shared<Squeeze>(inputs[0]) : std::make_shared<Squeeze>(inputs.at(0), inputs.at(1));
}

}  // namespace v0

namespace v15 {

Squeeze::Squeeze(const Output<Node>& data, bool allow_axis_skip)
    : SqueezeBase({data}),
      m_allow_axis_skip(allow_axis_skip) {
    constructor_validate_and_infer_types();
}

Squeeze::Squeeze(const Output<Node>& data, const Output<Node>& axes, bool allow_axis_skip)
    : SqueezeBase({data, axes}),
      m_allow_axis_skip(allow_axis_skip) {
    constructor_validate_and_infer_types();
}

Squeeze::~Squeeze() = default;

bool Squeeze::visit_attributes(AttributeVisitor& visitor) {
    // allow_axis_skip is the only attribute visited, and clone passes it on as well.
    visitor.on_attribute("allow_axis_skip", m_allow_axis_skip);
    return true;
}

std::shared_ptr<Node> Squeeze::clone_with_new_inputs(const OutputVector& inputs) const {
    return inputs.size() == 1 ? std::make_shared<Squeeze>(inputs[0], m_allow_axis_skip)
                              : std::make_shared<Squeeze>(inputs.at(0), inputs.at(1), m_allow_axis_skip);
}

}  // namespace v15
}  // namespace qx::op

QX_REGISTER_OPERATION(qx::op::v0::Squeeze, 1);
QX_REGISTER_OPERATION(qx::op::v15::Squeeze, 15);
