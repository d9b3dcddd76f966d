/*
 * Moves Transpose operations past element-wise operations, so that a Transpose feeding an
 * operation becomes one Transpose applied to its result; at Reach::every it also drops pairs of
 * Transposes whose orders cancel. transpose_order reads a valid permutation from a Transpose with
 * a constant order, and an empty result means "no usable Transpose". composed_order, inverse_order
 * and transposed_operand_shape do the permutation arithmetic. move_after picks the first
 * transposed input and rewrites the other inputs into the untransposed frame with in_frame. It
 * then clones the operation on those inputs and appends a Transpose with the same order.
 * run_on_model tries this on each op once, in the order get_ordered_ops gives.
 */
#include "quorvix/pass/move_transposes.hpp"

#include <algorithm>
#include <numeric>

#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/result.hpp"
#include "quorvix/op/transpose.hpp"
#include "quorvix/op/util/binary_elementwise_arithmetic.hpp"
#include "quorvix/op/util/binary_elementwise_comparison.hpp"
#include "quorvix/op/util/binary_elementwise_logical.hpp"
#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

namespace qx::pass {

// Returns an empty vector for anything that is not a Transpose, has dynamic input rank, or has a
// non-Constant order. It also returns empty when the order is not a permutation of 0..rank-1: the
// wrong length, an axis out of range, or a repeated axis. A rank-0 input also yields empty, so
// callers treat it as no Transpose.
std::vector<int64_t> transpose_order(const Node& node) {
    if (!is_type<op::v1::Transpose>(&node) || node.get_input_partial_shape(0).rank().is_dynamic())
        return {};
    const auto* order = dynamic_cast<const op::v0::Constant*>(node.get_input_node_ptr(1));
    const auto rank = static_cast<size_t>(node.get_input_partial_shape(0).size());
    if (!order)
        return {};
    std::vector<int64_t> axes = order->cast_vector<int64_t>();
    if (axes.empty() && rank > 0) {  // an empty order reverses the axes
        axes.resize(rank);
        // iota over reverse iterators writes 0 into the last slot, so rank 3 gives {2,1,0}.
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

// An empty order counts as identity.
bool is_identity_order(const std::vector<int64_t>& order) {
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i] != static_cast<int64_t>(i))
            return false;
    return true;
}

// Gives the single order equal to transposing by inner and then by outer: result[i] =
// inner[outer[i]], since the second Transpose's axis i is the first one's axis outer[i]. Both must
// be permutations of the same length. Example: inner {0,2,1} and outer {0,2,1} give {0,1,2}.
std::vector<int64_t> composed_order(const std::vector<int64_t>& inner, const std::vector<int64_t>& outer) {
    std::vector<int64_t> order = outer;
    for (auto& axis : order)
        axis = inner[static_cast<size_t>(axis)];
    return order;
}

std::shared_ptr<Node> transpose_by(const Output<Node>& data, const std::vector<int64_t>& order) {
    return std::make_shared<op::v1::Transpose>(data,
                                               op::v0::Constant::create(element::i64, Shape{order.size()}, order));
}

// Handles only shapes no longer than the order with at most one dimension other than 1. Permuting
// such a shape leaves its values in the same linear order, so a reshape stands in for a transpose.
std::optional<Shape> transposed_operand_shape(const Shape& shape, const std::vector<int64_t>& order, bool inverse) {
    if (shape.size() > order.size() || std::count_if(shape.begin(), shape.end(), [](size_t d) { return d != 1; }) > 1)
        return std::nullopt;
    // Left-pads with ones to full rank, as numpy broadcasting aligns trailing axes.
    Shape full(order.size() - shape.size(), 1);
    full.insert(full.end(), shape.begin(), shape.end());
    Shape moved(order.size(), 1);
    // Forward maps moved[i] = full[order[i]], the shape after the Transpose; inverse maps
    // moved[order[i]] = full[i], the shape before it. Example: shape {3}, order {0,2,1}, inverse:
    // full {1,1,3} becomes {1,3,1}.
    for (size_t i = 0; i < order.size(); ++i) {
        const auto axis = static_cast<size_t>(order[i]);
        if (inverse)
            moved[axis] = full[i];
        else
            moved[i] = full[axis];
    }
    return moved;
}

namespace {

using Reach = MoveTransposesAfterElementwise::Reach;

// result[order[i]] = i, so {2,0,1} gives {1,2,0}, and transposing by one then the other is the
// identity.
std::vector<int64_t> inverse_order(const std::vector<int64_t>& order) {
    std::vector<int64_t> result(order.size());
    for (size_t i = 0; i < order.size(); ++i)
        result[static_cast<size_t>(order[i])] = static_cast<int64_t>(i);
    return result;
}

// Checks only output 0, the one output an operation must have to be moved.
bool read_by_result(const Node& node) {
    const auto readers = node.output(0).get_target_inputs();
    return std::any_of(readers.begin(), readers.end(),
                       [](const Input<Node>& reader) { return is_type<op::v0::Result>(reader.get_node()); });
}

// Whether every reader of `node`'s value is `reader`.
bool read_only_by(const Node& node, const Node* reader) {
    // An output with no readers passes vacuously.
    const auto readers = node.output(0).get_target_inputs();
    return std::all_of(readers.begin(), readers.end(),
                       [&](const Input<Node>& input) { return input.get_node() == reader; });
}

// Whether the pass moves a Transpose past `node` at `reach`.
bool moves_past(const Node& node, Reach reach) {
    // Unary arithmetic always moves. Binary arithmetic moves at any reach only with NUMPY
    // broadcasting, otherwise only at Reach::every. Comparison, logical and Convert move only at
    // Reach::every.
    if (node.get_output_size() != 1)
        return false;
    if (is_type<op::util::UnaryElementwiseArithmetic>(&node))
        return true;
    if (const auto* binary = dynamic_cast<const op::util::BinaryElementwiseArithmetic*>(&node))
        return reach == Reach::every || binary->get_autob().m_type == op::AutoBroadcastType::NUMPY;
    return reach == Reach::every &&
           (is_type<op::util::BinaryElementwiseComparison>(&node) ||
            is_type<op::util::BinaryElementwiseLogical>(&node) || is_type<op::v0::Convert>(&node));
}

// `constant` as it broadcasts against the data of a Transpose by `order` instead of against its
// result; null where its values would change order.
std::shared_ptr<Node> untransposed(const op::v0::Constant& constant, const std::vector<int64_t>& order) {
    const auto moved = transposed_operand_shape(constant.get_shape(), order, true);
    // Reuses the constant's values under the permuted shape, which transposed_operand_shape allows
    // only when their order is unchanged.
    return moved ? std::make_shared<op::v0::Constant>(constant, *moved) : nullptr;
}

// An operand of an element-wise operation over transpose(x, order) in the frame of x, or empty
// where it cannot move at `reach` without work per call.
Output<Node> in_frame(const Output<Node>& operand, const std::vector<int64_t>& order, Reach reach) {
    const auto rank = operand.get_partial_shape().rank();
    // At Reach::every, an operand that is itself a Transpose by the same order is unwrapped to its
    // data. A scalar broadcasts the same in either frame and passes through.
    if (reach == Reach::every) {
        if (transpose_order(*operand.get_node()) == order)
            return operand.get_node()->input_value(0);
        if (rank.is_static() && rank.get_length() == 0)
            return operand;
    }
    if (const auto* constant = dynamic_cast<const op::v0::Constant*>(operand.get_node()))
        if (const auto moved = untransposed(*constant, order))
            return moved;
    const auto full = static_cast<int64_t>(order.size());
    // Reach::sole accepts only reshaped constants. Otherwise a full-rank operand must fold to a
    // constant, so the Transpose added below costs nothing per call. Ranks above the order's
    // length cannot be aligned.
    if (reach == Reach::sole || rank.is_dynamic() || rank.get_length() > full ||
        (rank.get_length() == full && !util::get_constant_from_source(operand)))
        return {};
    Output<Node> widened = operand;
    if (rank.get_length() < full) {
        // numpy broadcasting aligns the trailing axes: lead with ones.
        std::vector<int64_t> shape(static_cast<size_t>(full - rank.get_length()), 1);
        const auto& dims = operand.get_partial_shape();
        // Any dynamic dimension aborts, as the Reshape target needs fixed lengths. Example: {4,5}
        // with a rank-4 order becomes {1,1,4,5}.
        for (int64_t i = 0; i < rank.get_length(); ++i) {
            if (dims[i].is_dynamic())
                return {};
            shape.push_back(dims[i].get_length());
        }
        widened = std::make_shared<op::v1::Reshape>(
            operand, op::v0::Constant::create(element::i64, Shape{shape.size()}, shape), false);
    }
    // Transposing by the inverse here lets the Transpose appended after the operation restore the
    // operand's original layout.
    return transpose_by(widened, inverse_order(order));
}

// A Transpose of a Transpose whose orders cancel: its readers read the first one's data.
bool cancel_pair(const std::shared_ptr<Node>& node) {
    const auto outer = transpose_order(*node);
    // The inner Transpose is read only when the outer one is usable.
    const auto inner = outer.empty() ? outer : transpose_order(*node->get_input_node_ptr(0));
    if (inner.empty() || !is_identity_order(composed_order(inner, outer)))
        return false;
    // Only the outer Transpose's readers are redirected. The inner one stays for any other readers
    // it has.
    node->output(0).replace(node->get_input_node_ptr(0)->input_value(0));
    return true;
}

// node(transpose(x, order), ...) as transpose(node(x, ...), order); false where it does not move.
// The operation keeps its name; the Transpose after it takes the name of the one it replaces
// where that one goes, unless a result reads the operation's value, whose name the last node
// must carry.
bool move_after(const std::shared_ptr<Node>& node, Reach reach) {
    if (!moves_past(*node, reach))
        return false;
    size_t at = 0;  // the input the Transpose gives
    std::vector<int64_t> order;
    // Stops at the first input whose Transpose yields an order, leaving `at` one past it, hence
    // the decrement below. At Reach::sole the order comes from sole_transpose_order, which demands
    // that this node be the Transpose's only reader.
    for (; at < node->get_input_size() && order.empty(); ++at)
        order = reach == Reach::sole ? sole_transpose_order(*node, at) : transpose_order(*node->get_input_node_ptr(at));
    const auto out_rank = node->get_output_partial_shape(0).rank();
    // The appended Transpose reuses the order, so the output rank must equal its length. An
    // identity order is not moved.
    if (order.empty() || is_identity_order(order) || out_rank.is_dynamic() ||
        out_rank.get_length() != static_cast<int64_t>(order.size()))
        return false;
    const Node& transpose = *node->get_input_node_ptr(--at);
    OutputVector inputs = node->input_values();
    // Every other input must enter x's frame. Any failure returns before the graph is touched,
    // because nothing is replaced until replace_node.
    for (size_t i = 0; i < inputs.size(); ++i) {
        inputs[i] = i == at ? transpose.input_value(0) : in_frame(inputs[i], order, reach);
        if (!inputs[i].get_node())
            return false;
    }
    const auto rebuilt = node->clone_with_new_inputs(inputs);
    const auto moved = transpose_by(rebuilt, order);
    const bool named_by_result = read_by_result(*node);
    (named_by_result ? moved : rebuilt)->set_friendly_name(node->get_friendly_name());
    // The old Transpose keeps its own name when other readers still hold it in the graph.
    if (read_only_by(transpose, node.get()))
        (named_by_result ? rebuilt : moved)->set_friendly_name(transpose.get_friendly_name());
    // The operation's readers now read the appended Transpose.
    replace_node(node, moved);
    return true;
}

}  // namespace

// Returns the input's order only when that Transpose feeds this node through a single connection
// and nothing else reads it. Its own data must also not come from another Transpose. Example:
// add(t, t) reads t twice and so gets empty.
std::vector<int64_t> sole_transpose_order(const Node& node, size_t index) {
    const Node& input = *node.get_input_node_ptr(index);
    auto order = transpose_order(input);
    const bool alone = input.output(0).get_target_inputs().size() == 1 && read_only_by(input, &node);
    if (order.empty() || !alone || is_type<op::v1::Transpose>(input.get_input_node_ptr(0)))
        return {};
    return order;
}

bool MoveTransposesAfterElementwise::run_on_model(const std::shared_ptr<Model>& model) {
    // The op list is fetched once before the loop, so nodes created during the walk are not
    // visited in this run.
    bool changed = false;
    for (const auto& node : model->get_ordered_ops())
        changed |= (m_reach == Reach::every && cancel_pair(node)) || move_after(node, m_reach);
    return changed;
}

}  // namespace qx::pass
