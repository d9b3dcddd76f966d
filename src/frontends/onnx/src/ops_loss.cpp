// Translators of the loss operators: NegativeLogLikelihoodLoss, and SoftmaxCrossEntropyLoss as
// the same loss of the scores' log-softmax.
//
// Input [N, C, d1, ...] and targets [N, d1, ...]: the loss of each target t is -input[n, t, ...]
// times the weight of class t (1 without weights). A target equal to ignore_index weighs 0 and
// is never read as a class; any other target outside [0, C) is refused at run time, naming the node. "mean" divides
// the summed loss by the summed weights.
#include "ops_helpers.hpp"
#include "quorvix/frontend/exception.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/equal.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/gather_elements.hpp"
#include "quorvix/op/log_softmax.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/negative.hpp"
#include "quorvix/op/range.hpp"
#include "quorvix/op/reduce_mean.hpp"
#include "quorvix/op/reduce_sum.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/select.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "translator_table.hpp"

namespace qx::onnx_fe {
namespace {

Output<Node> all_values(const Output<Node>& x) { return std::make_shared<op::v1::Reshape>(x, i64_const({-1}), false); }

Output<Node> sum_all(const Output<Node>& x) {
    return std::make_shared<op::v1::ReduceSum>(all_values(x), i64_const({0}), false);
}

// The loss of `input` (log-probabilities) for the node's targets (input 1) and weights (input 2).
Output<Node> negative_log_likelihood(const NodeContext& ctx, const Output<Node>& input) {
    const auto reduction = ctx.get_string("reduction", "mean");
    FRONT_END_OP_CONVERSION_CHECK(reduction == "none" || reduction == "sum" || reduction == "mean", ctx.where(),
                                  ": reduction '", reduction, "' is not none, sum or mean");
    const auto rank = input.get_partial_shape().rank();
    FRONT_END_OP_CONVERSION_CHECK(rank.is_dynamic() || rank.get_length() >= 2, ctx.where(),
                                  ": the input must have rank 2 or more");

    Output<Node> target = as_i64(ctx.input(1));
    Output<Node> ignored;
    if (ctx.has_attr("ignore_index")) {
        ignored = std::make_shared<op::v1::Equal>(target, i64_scalar(ctx.get_int("ignore_index", 0)));
        target = std::make_shared<op::v1::Select>(ignored, i64_scalar(0), target);
    }
    // Picking each target from the classes 0..C-1 refuses, naming the node, one outside them
    // (a negative one too: it does not count from the end).
    const auto classes = std::make_shared<op::v4::Range>(i64_scalar(0), dim_of(input, 1), i64_scalar(1), element::i64);
    const auto checked = std::make_shared<op::v1::Gather>(classes, target, i64_scalar(0));
    checked->set_friendly_name(ctx.node().name() + "/target");
    target = checked;
    Output<Node> weight;  // per target, when there are weights or ignored targets
    if (ctx.has_input(2)) {
        const auto weights = std::make_shared<op::v1::Gather>(ctx.input(2), target, i64_scalar(0));
        weights->set_friendly_name(ctx.node().name() + "/weight");  // fewer weights than classes
        weight = weights;
    }
    if (ignored.get_node())
        weight = std::make_shared<op::v1::Select>(ignored, scalar_like(input, 0.0),
                                                  weight.get_node() ? weight : scalar_like(input, 1.0));
    const auto picked = std::make_shared<op::v6::GatherElements>(
        input, std::make_shared<op::v0::Unsqueeze>(target, i64_const({1})), 1);
    Output<Node> loss = std::make_shared<op::v0::Negative>(std::make_shared<op::v0::Squeeze>(picked, i64_const({1})));
    if (weight.get_node())
        loss = std::make_shared<op::v1::Multiply>(loss, weight);
    if (reduction == "none")
        return loss;
    if (reduction == "sum")
        return sum_all(loss);
    if (weight.get_node())
        return std::make_shared<op::v1::Divide>(sum_all(loss), sum_all(weight));
    return std::make_shared<op::v1::ReduceMean>(all_values(loss), i64_const({0}), false);
}

OutputVector negative_log_likelihood_loss(const NodeContext& ctx) {
    return {negative_log_likelihood(ctx, ctx.input(0))};
}

OutputVector softmax_cross_entropy_loss(const NodeContext& ctx) {
    const auto log_probabilities = std::make_shared<op::v5::LogSoftmax>(ctx.input(0), 1);
    return {negative_log_likelihood(ctx, log_probabilities), log_probabilities};
}

}  // namespace

void add_loss_translators(TranslatorTable& table) {
    table.add("NegativeLogLikelihoodLoss", 12, negative_log_likelihood_loss);
    table.add("SoftmaxCrossEntropyLoss", 12, softmax_cross_entropy_loss);
}

}  // namespace qx::onnx_fe
