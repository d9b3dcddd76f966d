#include "transpose_sinking.hpp"

#include <numeric>

#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/transpose.hpp"
#include "quorvix/op/util/binary_elementwise_arithmetic.hpp"
#include "quorvix/op/util/binary_elementwise_comparison.hpp"
#include "quorvix/op/util/binary_elementwise_logical.hpp"
#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"
#include "translators.hpp"

namespace qx::frontend::tensorflow {
namespace {

// The constant order of a Transpose, or an empty vector for any other value.
std::vector<int64_t> order_of(const Output<Node>& value) {
    if (!std::dynamic_pointer_cast<op::v1::Transpose>(value.get_node_shared_ptr()))
        return {};
    const auto order = std::dynamic_pointer_cast<op::v0::Constant>(value.get_node()->get_input_node_shared_ptr(1));
    return order ? order->cast_vector<int64_t>() : std::vector<int64_t>{};
}

bool is_elementwise(const Node& node) {
    return dynamic_cast<const op::util::UnaryElementwiseArithmetic*>(&node) ||
           dynamic_cast<const op::util::BinaryElementwiseArithmetic*>(&node) ||
           dynamic_cast<const op::util::BinaryElementwiseComparison*>(&node) ||
           dynamic_cast<const op::util::BinaryElementwiseLogical*>(&node);
}

std::vector<int64_t> inverse(const std::vector<int64_t>& order) {
    std::vector<int64_t> result(order.size());
    for (size_t i = 0; i < order.size(); ++i)
        result[static_cast<size_t>(order[i])] = static_cast<int64_t>(i);
    return result;
}

bool is_identity(const std::vector<int64_t>& order) {
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i] != static_cast<int64_t>(i))
            return false;
    return true;
}

// transpose(transpose(x, inner), outer) is x again.
bool cancels(const Output<Node>& value) {
    const auto outer = order_of(value);
    if (outer.empty())
        return false;
    const auto inner = order_of(value.get_node()->input_value(0));
    if (inner.size() != outer.size())
        return false;
    for (size_t i = 0; i < outer.size(); ++i)
        if (inner[static_cast<size_t>(outer[i])] != static_cast<int64_t>(i))
            return false;
    return true;
}

// An operand of an element-wise node over transpose(x, order) in the frame of x: x itself for a
// transpose of the same order; a value of lower rank (a per-channel constant) or a constant of
// full rank (or a value that folds to one) brought to x's axes. Empty when the operand cannot
// move without work per call.
Output<Node> in_frame(const Output<Node>& operand, const std::vector<int64_t>& order) {
    if (order_of(operand) == order)
        return operand.get_node()->input_value(0);
    const auto rank = operand.get_partial_shape().rank();
    if (rank.is_dynamic())
        return {};
    const auto full = static_cast<int64_t>(order.size());
    if (rank.get_length() == 0)
        return operand;
    if (rank.get_length() > full || (rank.get_length() == full && !util::get_constant_from_source(operand)))
        return {};
    Output<Node> widened = operand;
    if (rank.get_length() < full) {
        // numpy broadcasting aligns the trailing axes: lead with ones.
        std::vector<int64_t> shape(static_cast<size_t>(full - rank.get_length()), 1);
        const auto& dims = operand.get_partial_shape();
        for (int64_t i = 0; i < rank.get_length(); ++i) {
            if (dims[i].is_dynamic())
                return {};
            shape.push_back(dims[i].get_length());
        }
        widened = std::make_shared<op::v1::Reshape>(operand, i64_const(shape), false);
    }
    return transposed(widened, inverse(order));
}

// node(transpose(x, order), ...) as transpose(node(x, ...), order); false when it cannot move.
bool sink_below(const std::shared_ptr<Node>& node) {
    if (node->get_output_size() != 1 || !is_elementwise(*node))
        return false;
    std::vector<int64_t> order;
    for (const auto& input : node->input_values()) {
        order = order_of(input);
        if (!order.empty())
            break;
    }
    const auto out_rank = node->get_output_partial_shape(0).rank();
    if (order.empty() || is_identity(order) || out_rank.is_dynamic() ||
        out_rank.get_length() != static_cast<int64_t>(order.size()))
        return false;
    OutputVector operands;
    for (const auto& input : node->input_values()) {
        operands.push_back(in_frame(input, order));
        if (!operands.back().get_node())
            return false;
    }
    const auto moved = node->clone_with_new_inputs(operands);
    node->output(0).replace(transposed(moved, order));
    return true;
}

}  // namespace

void sink_transposes(const std::shared_ptr<Model>& model) {
    for (const auto& node : model->get_ordered_ops()) {
        if (node->get_output_size() == 1 && cancels(node->output(0)))
            node->output(0).replace(node->get_input_node_ptr(0)->input_value(0));
        else
            sink_below(node);
    }
}

}  // namespace qx::frontend::tensorflow
