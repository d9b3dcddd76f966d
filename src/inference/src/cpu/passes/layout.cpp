// Layout changes that cancel or merge: front ends of frameworks that keep data channels-last
// put a Transpose around every operation they translate, and chains of Reshape around others.
// Each rewrite reads the original value instead of a copy of it; the nodes it bypasses stay for
// any other readers (and are dropped when none is left).
#include <algorithm>
#include <numeric>

#include "../plan/node_match.hpp"
#include "pipeline.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/result.hpp"
#include "quorvix/op/transpose.hpp"
#include "quorvix/op/util/binary_elementwise_arithmetic.hpp"
#include "quorvix/op/util/pad_base.hpp"
#include "quorvix/op/util/reduction_base.hpp"
#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::cpu::passes {

namespace {

// The order of a Transpose by a constant that is a permutation of the data's static rank, or
// empty.
std::vector<int64_t> transpose_order(const Node& node) {
    if (!is_type<op::v1::Transpose>(&node) || node.get_input_partial_shape(0).rank().is_dynamic())
        return {};
    const auto* order = plan::as_constant(node.input_value(1));
    const auto rank = static_cast<size_t>(node.get_input_partial_shape(0).size());
    if (!order)
        return {};
    std::vector<int64_t> axes = order->cast_vector<int64_t>();
    if (axes.empty() && rank > 0) {  // an empty order reverses the axes
        axes.resize(rank);
        std::iota(axes.rbegin(), axes.rend(), 0);
    }
    std::vector<bool> seen(rank, false);
    if (axes.size() != rank)
        return {};
    for (const int64_t axis : axes) {
        if (axis < 0 || static_cast<size_t>(axis) >= rank || seen[axis])
            return {};
        seen[axis] = true;
    }
    return axes;
}

bool is_identity(const std::vector<int64_t>& order) {
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i] != static_cast<int64_t>(i))
            return false;
    return true;
}

bool read_by_result(const Node& node) {
    for (const auto& reader : node.output(0).get_target_inputs())
        if (is_type<op::v0::Result>(reader.get_node()))
            return true;
    return false;
}

// `node`'s value becomes `value`: the node itself where it is read by a result (whose name is
// the node's), else its readers read `value` directly.
void bypass(const std::shared_ptr<Node>& node, const Output<Node>& value, const std::shared_ptr<Node>& rebuilt) {
    if (rebuilt) {
        rebuilt->set_friendly_name(node->get_friendly_name());
        replace_node(node, rebuilt);
    } else {
        node->output(0).replace(value);
    }
}

std::shared_ptr<Node> transpose_by(const Output<Node>& data, const std::vector<int64_t>& order) {
    return std::make_shared<op::v1::Transpose>(
        data, op::v0::Constant::create(element::i64, Shape{order.size()}, order));
}

// Whether every reader of `node`'s value is `reader`.
bool read_only_by(const Node& node, const Node* reader) {
    for (const auto& input : node.output(0).get_target_inputs())
        if (input.get_node() != reader)
            return false;
    return true;
}

// Whether every reader of `node`'s value is a Transpose (which then absorbs one before it).
bool read_by_transposes_only(const Node& node) {
    for (const auto& input : node.output(0).get_target_inputs())
        if (!is_type<op::v1::Transpose>(input.get_node()))
            return false;
    return true;
}

// The order of the Transpose at `node`'s input `index` where `node` alone reads it, or empty; also
// empty where that Transpose reads another, which it merges with first (moving `node` between
// them would keep them apart).
std::vector<int64_t> sole_transpose_at(const Node& node, size_t index) {
    const Node& input = *node.get_input_node_ptr(index);
    auto order = transpose_order(input);
    if (order.empty() || plan::sole_reader(input) != &node || is_type<op::v1::Transpose>(input.get_input_node_ptr(0)))
        return {};
    return order;
}

// `constant` as it broadcasts against the data of a Transpose by `order` instead of against its
// result: its axes follow the order. Null unless at most one of them is longer than 1 (a scalar,
// a per-channel value), whose elements then keep their order.
std::shared_ptr<Node> untransposed(const op::v0::Constant& constant, const std::vector<int64_t>& order) {
    const Shape& shape = constant.get_shape();
    if (shape.size() > order.size() ||
        std::count_if(shape.begin(), shape.end(), [](size_t d) { return d != 1; }) > 1)
        return nullptr;
    Shape full(order.size() - shape.size(), 1);
    full.insert(full.end(), shape.begin(), shape.end());
    Shape moved(order.size(), 1);
    for (size_t i = 0; i < order.size(); ++i)
        moved[static_cast<size_t>(order[i])] = full[i];
    return std::make_shared<op::v0::Constant>(constant, moved);
}

// `node` rebuilt on `inputs` under its own name, followed by a Transpose by `order` that takes
// the place of its value; the Transpose it read keeps the name of the one `node` read, unless a
// result reads `node`'s value, whose name the last node must carry.
void move_transpose_after(const std::shared_ptr<Node>& node, const OutputVector& inputs, const std::string& moved_name,
                          const std::vector<int64_t>& order) {
    const auto rebuilt = node->clone_with_new_inputs(inputs);
    const auto transposed = transpose_by(rebuilt, order);
    const bool named_by_result = read_by_result(*node);
    rebuilt->set_friendly_name(named_by_result ? moved_name : node->get_friendly_name());
    transposed->set_friendly_name(named_by_result ? node->get_friendly_name() : moved_name);
    replace_node(node, transposed);
}

}  // namespace

bool MoveTransposeAfterElementwise::run_on_model(const std::shared_ptr<Model>& model) {
    return rewrite_each(model, [](const std::shared_ptr<Node>& node) {
        if (node->get_output_size() != 1)
            return false;
        OutputVector inputs = node->input_values();
        size_t at = 0;  // the input the Transpose gives
        std::vector<int64_t> order;
        if (is_type<op::util::UnaryElementwiseArithmetic>(node.get())) {
            order = sole_transpose_at(*node, 0);
        } else if (const auto* binary = as_type<op::util::BinaryElementwiseArithmetic>(node.get());
                   binary && binary->get_autob().m_type == op::AutoBroadcastType::NUMPY) {
            order = sole_transpose_at(*node, 0);
            if (order.empty())
                order = sole_transpose_at(*node, at = 1);
            const auto* constant = order.empty() ? nullptr : plan::as_constant(inputs[1 - at]);
            const auto other = constant ? untransposed(*constant, order) : nullptr;
            if (!other)
                return false;
            inputs[1 - at] = other;
        }
        if (order.empty())
            return false;
        const Node& transpose = *node->get_input_node_ptr(at);
        inputs[at] = transpose.input_value(0);
        move_transpose_after(node, inputs, transpose.get_friendly_name(), order);
        return true;
    });
}

bool MoveTransposeIntoReduction::run_on_model(const std::shared_ptr<Model>& model) {
    return rewrite_each(model, [](const std::shared_ptr<Node>& node) {
        const auto* reduction = as_type<op::util::ReductionBase>(node.get());
        const auto order = reduction ? sole_transpose_at(*node, 0) : std::vector<int64_t>{};
        if (order.empty() || !reduction->reduction_axes_constant() || reduction->get_keep_dims())
            return false;
        // The axes of the Transpose's data that are reduced, and those kept, in the result's order.
        const AxisSet axes = reduction->get_reduction_axes();
        std::vector<int64_t> reduced, kept;
        for (size_t i = 0; i < order.size(); ++i)
            (axes.count(i) ? reduced : kept).push_back(order[i]);
        if (!std::is_sorted(kept.begin(), kept.end()))
            return false;
        const Node& transpose = *node->get_input_node_ptr(0);
        const auto rebuilt = node->clone_with_new_inputs(
            {transpose.input_value(0), op::v0::Constant::create(element::i64, Shape{reduced.size()}, reduced)});
        rebuilt->set_friendly_name(node->get_friendly_name());
        replace_node(node, rebuilt);
        return true;
    });
}

bool MoveTransposeAfterConcat::run_on_model(const std::shared_ptr<Model>& model) {
    bool changed = false;
    for (const auto& node : model->get_ordered_ops()) {
        const auto* concat = as_type<op::v0::Concat>(node.get());
        if (!concat || concat->get_input_size() == 0)
            continue;
        const auto order = transpose_order(*concat->get_input_node_ptr(0));
        size_t kept = 0;  // the Transposes that other readers keep
        bool same = !order.empty();
        for (size_t i = 0; same && i < concat->get_input_size(); ++i) {
            const Node& input = *concat->get_input_node_ptr(i);
            same = transpose_order(input) == order;
            kept += !read_only_by(input, concat);
        }
        // Rewrite only where it leaves fewer Transpose steps: the one after the Concat merges
        // into readers that are Transposes.
        const size_t added = read_by_transposes_only(*concat) ? 0 : 1;
        if (!same || kept + added >= concat->get_input_size())
            continue;
        const auto rank = static_cast<int64_t>(order.size());
        const int64_t axis = concat->get_axis() < 0 ? concat->get_axis() + rank : concat->get_axis();
        if (axis < 0 || axis >= rank)
            continue;
        OutputVector inputs;
        for (size_t i = 0; i < concat->get_input_size(); ++i)
            inputs.push_back(concat->get_input_node_ptr(i)->input_value(0));
        const auto joined = std::make_shared<op::v0::Concat>(inputs, order[axis]);
        bypass(node, {}, transpose_by(joined, order));
        changed = true;
    }
    return changed;
}

bool MoveTransposeBeforePad::run_on_model(const std::shared_ptr<Model>& model) {
    bool changed = false;
    for (const auto& node : model->get_ordered_ops()) {
        const auto order = transpose_order(*node);
        auto* pad = order.empty() ? nullptr : dynamic_cast<op::util::PadBase*>(node->get_input_node_ptr(0));
        if (!pad || plan::sole_reader(*pad) != node.get())
            continue;
        const CoordinateDiff begin = pad->get_pads_begin(), end = pad->get_pads_end();
        if (begin.size() != order.size() || end.size() != order.size())
            continue;
        std::vector<int64_t> moved_begin, moved_end;
        for (const int64_t axis : order) {
            moved_begin.push_back(begin[axis]);
            moved_end.push_back(end[axis]);
        }
        OutputVector inputs = pad->input_values();
        inputs[0] = transpose_by(pad->input_value(0), order)->output(0);
        inputs[1] = op::v0::Constant::create(element::i64, Shape{order.size()}, moved_begin);
        inputs[2] = op::v0::Constant::create(element::i64, Shape{order.size()}, moved_end);
        auto moved = pad->clone_with_new_inputs(inputs);
        if (moved->get_output_partial_shape(0) != node->get_output_partial_shape(0))
            continue;
        moved->set_friendly_name(node->get_friendly_name());
        replace_node(node, moved);
        changed = true;
    }
    return changed;
}

bool MergeTransposes::run_on_model(const std::shared_ptr<Model>& model) {
    bool changed = false;
    for (const auto& node : model->get_ordered_ops()) {
        const auto outer = transpose_order(*node);
        if (outer.empty())
            continue;
        // Transposes of a Transpose read its data by one order; the identity reads it as it is.
        Output<Node> data = node->input_value(0);
        std::vector<int64_t> order = outer;
        if (const auto inner = transpose_order(*data.get_node()); !inner.empty()) {
            for (auto& axis : order)
                axis = inner[axis];
            data = data.get_node()->input_value(0);
        } else if (!is_identity(order) || read_by_result(*node)) {
            continue;
        }
        if (is_identity(order) && !read_by_result(*node))
            bypass(node, data, nullptr);
        else
            bypass(node, data, transpose_by(data, order));
        changed = true;
    }
    return changed;
}

bool MergeReshapes::run_on_model(const std::shared_ptr<Model>& model) {
    bool changed = false;
    for (const auto& node : model->get_ordered_ops()) {
        if (!is_type<op::v1::Reshape>(node.get()) || !is_type<op::v1::Reshape>(node->get_input_node_ptr(0)))
            continue;
        // The outer target alone decides the shape where it is a constant without zeros that copy
        // an axis of the inner value, or where the outer shape is static.
        const auto& reshape = static_cast<const op::v1::Reshape&>(*node);
        const auto* target = plan::as_constant(node->input_value(1));
        const PartialShape& shape = node->get_output_partial_shape(0);
        Output<Node> new_target;
        if (shape.is_static()) {
            const Shape& dims = shape.to_shape();
            new_target = op::v0::Constant::create(element::i64, Shape{dims.size()},
                                                  std::vector<int64_t>(dims.begin(), dims.end()));
        } else if (target) {
            const auto dims = target->cast_vector<int64_t>();
            if (reshape.get_special_zero() && std::find(dims.begin(), dims.end(), 0) != dims.end())
                continue;
            new_target = node->input_value(1);
        } else {
            continue;
        }
        const Output<Node> data = node->get_input_node_ptr(0)->input_value(0);
        if (shape.is_static() && data.get_partial_shape() == shape && !read_by_result(*node))
            bypass(node, data, nullptr);
        else
            bypass(node, data, std::make_shared<op::v1::Reshape>(data, new_target, false));
        changed = true;
    }
    return changed;
}

}  // namespace qx::cpu::passes
