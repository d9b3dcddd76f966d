// Layout changes that cancel or merge: front ends of frameworks that keep data channels-last
// put a Transpose around every operation they translate, and chains of Reshape around others.
// Each rewrite reads the original value instead of a copy of it; the nodes it bypasses stay for
// any other readers (and are dropped when none is left).
#include <algorithm>

#include "../plan/node_match.hpp"
#include "pipeline.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/result.hpp"
#include "quorvix/op/transpose.hpp"
#include "quorvix/op/util/pad_base.hpp"
#include "quorvix/op/util/reduction_base.hpp"
#include "quorvix/pass/move_transposes.hpp"

namespace qx::cpu::passes {

namespace {

using pass::composed_order;
using pass::is_identity_order;
using pass::sole_transpose_order;
using pass::transpose_by;
using pass::transpose_order;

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

}  // namespace

bool MoveTransposeIntoReduction::run_on_model(const std::shared_ptr<Model>& model) {
    return rewrite_each(model, [](const std::shared_ptr<Node>& node) {
        const auto* reduction = as_type<op::util::ReductionBase>(node.get());
        const auto order = reduction ? sole_transpose_order(*node, 0) : std::vector<int64_t>{};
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
            order = composed_order(inner, outer);
            data = data.get_node()->input_value(0);
        } else if (!is_identity_order(order) || read_by_result(*node)) {
            continue;
        }
        if (is_identity_order(order) && !read_by_result(*node))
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
