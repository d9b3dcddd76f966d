// x * Sigmoid(x) (the SiLU of gated feed-forward layers, as exporters write it) becomes one Swish,
// an activation the plan's fused steps apply: the product before it then writes its activated
// result in one step, and the logistic values are never stored. TensorFlow writes it as
// x * Sigmoid(x * beta) with a constant beta of 1, which is the same value (x * 1 is x exactly).
#include "../plan/node_match.hpp"
#include "pipeline.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/sigmoid.hpp"
#include "quorvix/op/swish.hpp"

namespace qx::cpu::passes {

namespace {

// Whether `scale` multiplies `x` by a single constant 1 that does not broadcast it.
bool multiplies_by_one(const Node& scale, const Output<Node>& x) {
    const auto one = plan::scalar_f32(scale.input_value(scale.input_value(0) == x ? 1 : 0));
    return one && *one == 1.0f && scale.get_output_partial_shape(0) == x.get_partial_shape();
}

// Whether `sigmoid` is the logistic of `x`: it reads x, or x times 1 that only it reads.
bool logistic_of(const Node& sigmoid, const Output<Node>& x) {
    const Output<Node> argument = sigmoid.input_value(0);
    if (argument == x)
        return true;
    const Node* scale = argument.get_node();
    return is_type<op::v1::Multiply>(scale) && plan::sole_reader(*scale) == &sigmoid &&
           (scale->input_value(0) == x || scale->input_value(1) == x) && multiplies_by_one(*scale, x);
}

// A Multiply of f32 values whose inputs are x and Sigmoid(x) (of x's shape: nothing broadcasts),
// the Sigmoid (of x, or of x times ones) read by the Multiply alone.
bool fuse_swish(const std::shared_ptr<Node>& node) {
    if (!is_type<op::v1::Multiply>(node) || node->get_output_element_type(0) != element::f32)
        return false;
    for (size_t i = 0; i < 2; ++i) {
        const Output<Node> logistic = node->input_value(i), x = node->input_value(1 - i);
        Node* sigmoid = logistic.get_node();
        if (!is_type<op::v0::Sigmoid>(sigmoid) || !logistic_of(*sigmoid, x) || plan::sole_reader(*sigmoid) != node.get())
            continue;
        auto swish = std::make_shared<op::v4::Swish>(x);
        swish->set_friendly_name(node->get_friendly_name());
        return replace_output_update_name(node->output(0), swish->output(0));
    }
    return false;
}

}  // namespace

bool FuseSwish::run_on_model(const std::shared_ptr<Model>& model) {
    bool changed = false;
    for (const auto& node : model->get_ordered_ops())
        changed |= fuse_swish(node);
    return changed;
}

}  // namespace qx::cpu::passes
