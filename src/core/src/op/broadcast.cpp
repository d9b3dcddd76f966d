/*
 * Broadcast, versions 1 and 3, stretches a data tensor to a target shape in numpy, pdpd,
 * bidirectional or explicit mode, and both versions share BroadcastBase. validate_and_infer_types
 * and evaluate both call broadcast_plan, which reduces the mode, data shape, target shape and
 * optional axes_mapping to a Plan: the output shape plus, for each data axis, the output axis it
 * lands on. Inference passes partially known shapes and bounded target values. Evaluation passes
 * concrete values and turns the axis map into per-axis offsets for the copy. The versioned classes
 * store their mode; v1 translates its spec through get_broadcast_spec.
 */
#include "quorvix/op/broadcast.hpp"

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/reference/data_movement.hpp"
#include "shape_ops_util.hpp"

namespace qx {

template <>
EnumNames<op::BroadcastType>& EnumNames<op::BroadcastType>::get() {
    // These are the text names of each BroadcastType, which as_string uses in operator<< below.
    static auto names = EnumNames<op::BroadcastType>("op::BroadcastType", {{"none", op::BroadcastType::NONE},
                                                                           {"explicit", op::BroadcastType::EXPLICIT},
                                                                           {"numpy", op::BroadcastType::NUMPY},
                                                                           {"pdpd", op::BroadcastType::PDPD},
                                                                           {"bidirectional", op::BroadcastType::BIDIRECTIONAL}});
    return names;
}

namespace op {

std::ostream& operator<<(std::ostream& s, BroadcastType type) {
    return s << as_string(type);
}

namespace util {
namespace {

using Values = std::optional<std::vector<int64_t>>;

// The output shape, and the output axis of each data axis.
struct Plan {
    PartialShape out;
    // axes[i] is the output axis of data axis i. It is empty when the placement cannot be known,
    // such as with a dynamic rank or an explicit mapping that is not constant.
    std::vector<int64_t> axes;
};

// Data axis i goes to output axis axes[i]: its length must be 1 or the target's there.
PartialShape place(const Node* node, const PartialShape& data, const PartialShape& target, const std::vector<int64_t>& axes) {
    // The output starts as the target, and each output axis that a data axis lands on is narrowed
    // by merging it with that data length.
    PartialShape out = target;
    for (size_t i = 0; i < axes.size(); ++i) {
        const Dimension& d = data[i];
        Dimension& t = out[axes[i]];
        // A dynamic data length whose interval contains 1, such as [1,5], could stretch to
        // anything, so it leaves the target's length. A static length of 1 does the same.
        if (d.get_interval().contains(1) && d.is_dynamic())
            continue;
        if (d == Dimension(1))
            continue;
        // Any other length must agree with the target. Data 3 on target 3 keeps 3, data 3 on a
        // dynamic target narrows it to 3, and data 3 on target 4 fails.
        NODE_VALIDATION_CHECK(node, Dimension::merge(t, t, d), "The data's shape ", data,
                              " does not broadcast to the target shape ", target, ": data axis ", i, " of length ", d,
                              " meets output axis ", axes[i], " of length ", target[axes[i]], ".");
    }
    return out;
}

Plan broadcast_plan(const Node* node,
                    const BroadcastModeSpec& mode,
                    const PartialShape& data,
                    const PartialShape& target,
                    const Values& axes_mapping) {
    // Bidirectional mode merges both ways, so the output can exceed the target: data {3,1} with
    // target {4} gives {3,4}. The data axes then align with the trailing output axes, here {0,1}.
    if (mode.m_type == BroadcastType::BIDIRECTIONAL) {
        PartialShape out = data;
        NODE_VALIDATION_CHECK(node, PartialShape::broadcast_merge_into(out, target), "The data's shape ", data,
                              " and the target shape ", target, " do not broadcast.");
        std::vector<int64_t> axes;
        if (out.rank().is_static() && data.rank().is_static())
            for (size_t i = 0; i < data.size(); ++i)
                axes.push_back(static_cast<int64_t>(out.size() - data.size() + i));
        return {out, axes};
    }
    // Without both ranks, no axis can be placed, and the target as known is used as the output.
    if (data.rank().is_dynamic() || target.rank().is_dynamic())
        return {target, {}};
    const int64_t dr = static_cast<int64_t>(data.size()), tr = static_cast<int64_t>(target.size());
    std::vector<int64_t> axes;
    if (mode.m_type == BroadcastType::EXPLICIT) {
        // A non-constant mapping leaves the output equal to the target.
        if (!axes_mapping)
            return {target, {}};
        axes = *axes_mapping;
        NODE_VALIDATION_CHECK(node, static_cast<int64_t>(axes.size()) == dr, "axes_mapping ", shape_ops::to_text(axes),
                              " must have one entry per data axis (rank ", dr, ").");
        // Entries must be strictly increasing axes of the target. For data {2,4} and target
        // {2,3,4}, {0,2} is accepted, while {2,0} and {0,3} are rejected.
        for (size_t i = 0; i < axes.size(); ++i)
            NODE_VALIDATION_CHECK(node, axes[i] >= 0 && axes[i] < tr && (i == 0 || axes[i] > axes[i - 1]),
                                  "axes_mapping ", shape_ops::to_text(axes),
                                  " must be increasing axes of the target shape (rank ", tr, ").");
    } else {
        // Numpy mode aligns the data with the trailing target axes, and pdpd mode with an axis
        // other than -1 starts there. For data rank 2 and target rank 4, numpy gives axes {2,3},
        // and pdpd with axis 1 gives {1,2}.
        int64_t start = tr - dr;
        if (mode.m_type == BroadcastType::PDPD && mode.m_axis != -1)
            start = mode.m_axis;
        // This check keeps every data axis inside the target, and it also rejects a data rank
        // larger than the target rank.
        NODE_VALIDATION_CHECK(node, start >= 0 && start + dr <= tr, "The data's rank ", dr,
                              " does not fit the target shape's rank ", tr, " from axis ", start, ".");
        for (int64_t i = 0; i < dr; ++i)
            axes.push_back(start + i);
    }
    // Bidirectional mode has already returned; every other mode goes through place.
    return {place(node, data, target, axes), axes};
}

}  // namespace

BroadcastBase::~BroadcastBase() = default;

void BroadcastBase::validate_and_infer_types() {
    const BroadcastModeSpec mode = get_broadcast_spec();
    const bool explicit_mode = mode.m_type == BroadcastType::EXPLICIT;
    // Explicit mode needs three inputs; every other mode needs two.
    NODE_VALIDATION_CHECK(this, get_input_size() == (explicit_mode ? 3u : 2u), "Broadcast in mode ", mode.m_type,
                          " takes ", explicit_mode ? "data, target_shape and axes_mapping" : "data and target_shape",
                          "; it has ", get_input_size(), " inputs.");
    NODE_VALIDATION_CHECK(this, mode.m_type != BroadcastType::NONE, "Broadcast needs a mode other than none.");
    shape_ops::check_integer_list(this, 1, "target_shape", false);
    if (explicit_mode)
        shape_ops::check_integer_list(this, 2, "axes_mapping", true);
    PartialShape target = PartialShape::dynamic();
    const PartialShape& target_shape = get_input_partial_shape(1);
    // When bounded values of target_shape are known, each becomes one output dimension. Only
    // values marked exact are checked for being negative.
    if (const auto values = shape_ops::bounded_values(this, 1)) {
        std::vector<Dimension> dims;
        for (const auto& v : *values) {
            NODE_VALIDATION_CHECK(this, !v.exact || v.value >= 0, "Target shape values must be non-negative; ",
                                  "one is ", v.value, ".");
            dims.push_back(v.dim);
        }
        target = PartialShape(dims);
    } else if (target_shape.is_static() && target_shape.size() == 1) {
        // When the values are unknown but target_shape is a static one-dimensional input, its
        // length gives the output rank.
        target = PartialShape::dynamic(target_shape[0]);
    }
    // axes_mapping is read only in explicit mode, and only as a constant.
    const Values axes = explicit_mode ? shape_ops::constant_input(this, 2) : Values{};
    set_output_type(0, get_input_element_type(0),
                    broadcast_plan(this, mode, get_input_partial_shape(0), target, axes).out);
}

bool BroadcastBase::has_evaluate() const {
    // Every input after the data must have an integer element type for evaluation; the data may
    // have any type.
    for (size_t i = 1; i < get_input_size(); ++i)
        if (!get_input_element_type(i).is_integral_number())
            return false;
    return true;
}

bool BroadcastBase::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    const Tensor& data = inputs.at(0);
    const Shape& in = data.get_shape();
    const auto target = shape_ops::values_i64(inputs.at(1));
    for (int64_t v : target)
        NODE_VALIDATION_CHECK(this, v >= 0, "Target shape values must be non-negative.");
    const Values axes_mapping = inputs.size() > 2 ? Values{shape_ops::values_i64(inputs[2])} : Values{};
    // The same planning runs again on concrete shapes, so the checks from inference are repeated
    // on the actual values.
    const Plan plan = broadcast_plan(this, get_broadcast_spec(), PartialShape(in), PartialShape(target), axes_mapping);
    const Shape shape = plan.out.to_shape();
    const auto strides = reference::row_major_strides(in);
    // offsets[k][j] is the data offset contributed by position j on output axis k. Axes that no
    // data axis maps to stay 0, which repeats the data along them.
    std::vector<std::vector<int64_t>> offsets(shape.size());
    for (size_t k = 0; k < shape.size(); ++k)
        offsets[k].assign(shape[k], 0);
    for (size_t i = 0; i < in.size(); ++i) {
        // A data axis of length 1 also stays at 0, so its single element repeats.
        if (in[i] == 1)
            continue;
        // Position j on the mapped output axis advances by the data stride. Data {3} into {2,3}
        // gives {0,0} on axis 0 and {0,1,2} on axis 1.
        auto& axis_offsets = offsets[plan.axes[i]];
        for (size_t j = 0; j < axis_offsets.size(); ++j)
            axis_offsets[j] = static_cast<int64_t>(j * strides[i]);
    }
    outputs.resize(1);
    // The output is sized to the plan's shape, and the elements are copied using the per-axis
    // offsets.
    reference::copy_by_axis_offsets(data, qx::prepare_output(outputs[0], data.get_element_type(), shape), offsets);
    return true;
}

bool BroadcastBase::evaluate_lower(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, false, {0});
}

bool BroadcastBase::evaluate_upper(TensorVector& output_values) const {
    return shape_ops::evaluate_bound(this, output_values, true, {0});
}

bool BroadcastBase::evaluate_symbol(TensorSymbolVector& output_symbols) const {
    return shape_ops::evaluate_symbols(this, output_symbols, {0});
}

}  // namespace util

namespace v1 {

Broadcast::Broadcast(const Output<Node>& data, const Output<Node>& target_shape, const AutoBroadcastSpec& mode)
    : BroadcastBase({data, target_shape}),
      m_mode(mode) {
    constructor_validate_and_infer_types();
}

Broadcast::Broadcast(const Output<Node>& data,
                     const Output<Node>& target_shape,
                     const Output<Node>& axes_mapping,
                     const AutoBroadcastSpec& mode)
    : BroadcastBase({data, target_shape, axes_mapping}),
      m_mode(mode) {
    constructor_validate_and_infer_types();
}

Broadcast::~Broadcast() = default;

BroadcastModeSpec Broadcast::get_broadcast_spec() const {
    // Only pdpd mode carries an axis. NONE, and any value not listed, becomes BroadcastType::NONE,
    // which validation rejects.
    switch (m_mode.m_type) {
    case AutoBroadcastType::EXPLICIT:
        return BroadcastType::EXPLICIT;
    case AutoBroadcastType::NUMPY:
        return BroadcastType::NUMPY;
    case AutoBroadcastType::PDPD:
        return {BroadcastType::PDPD, m_mode.m_axis};
    case AutoBroadcastType::NONE:
        break;
    }
    return BroadcastType::NONE;
}

bool Broadcast::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("mode", m_mode);
    // axis is visited only in pdpd mode, the one mode whose plan reads m_axis.
    if (m_mode.m_type == AutoBroadcastType::PDPD)
        visitor.on_attribute("axis", m_mode.m_axis);
    return true;
}

std::shared_ptr<Node> Broadcast::clone_with_new_inputs(const OutputVector& inputs) const {
    // Two inputs rebuild the two-input form. Otherwise at() requires a third input, the axes
    // mapping.
    if (inputs.size() == 2)
        return std::make_shared<Broadcast>(inputs[0], inputs[1], m_mode);
    return std::make_shared<Broadcast>(inputs.at(0), inputs.at(1), inputs.at(2), m_mode);
}

}  // namespace v1

namespace v3 {

Broadcast::Broadcast(const Output<Node>& data, const Output<Node>& target_shape, const BroadcastModeSpec& mode)
    : BroadcastBase({data, target_shape}),
      m_mode(mode) {
    constructor_validate_and_infer_types();
}

Broadcast::Broadcast(const Output<Node>& data,
                     const Output<Node>& target_shape,
                     const Output<Node>& axes_mapping,
                     const BroadcastModeSpec& mode)
    : BroadcastBase({data, target_shape, axes_mapping}),
      m_mode(mode) {
    constructor_validate_and_infer_types();
}

Broadcast::~Broadcast() = default;

bool Broadcast::visit_attributes(AttributeVisitor& visitor) {
    visitor.on_attribute("mode", m_mode);
    // As in v1, axis is serialised only in pdpd mode.
    if (m_mode.m_type == BroadcastType::PDPD)
        visitor.on_attribute("axis", m_mode.m_axis);
    return true;
}

std::shared_ptr<Node> Broadcast::clone_with_new_inputs(const OutputVector& inputs) const {
    if (inputs.size() == 2)
        return std::make_shared<Broadcast>(inputs[0], inputs[1], m_mode);
    return std::make_shared<Broadcast>(inputs.at(0), inputs.at(1), inputs.at(2), m_mode);
}

}  // namespace v3
}  // namespace op
}  // namespace qx

QX_REGISTER_OPERATION(qx::op::v1::Broadcast, 1);
QX_REGISTER_OPERATION(qx::op::v3::Broadcast, 3);
