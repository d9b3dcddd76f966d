// x * Sigmoid(x) (the SiLU of gated feed-forward layers, as exporters write it) becomes one Swish,
// an activation the plan's fused steps apply: the product before it then writes its activated
// result in one step, and the logistic values are never stored. TensorFlow writes it as
// x * Sigmoid(x * beta) with a constant beta of 1, which is the same value (x * 1 is x exactly).
// Likewise x * HardSigmoid(x) of alpha 1/6 and beta 1/2 (the HSwish of files written before there
// was an operation for it) becomes one HSwish, equal up to the rounding of x / 6 + 1/2.
#include <cmath>

#include "../plan/node_match.hpp"
#include "pipeline.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/hard_sigmoid.hpp"
#include "quorvix/op/hswish.hpp"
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

// Whether `gate` is HardSigmoid(x) of alpha 1/6 and beta 1/2, as in x * relu6(x + 3) / 6.
bool hard_logistic_of(const Node& gate, const Output<Node>& x) {
    const auto alpha = plan::scalar_f32(gate.input_value(1)), beta = plan::scalar_f32(gate.input_value(2));
    return gate.input_value(0) == x && alpha && beta && std::abs(*alpha - 1.0f / 6.0f) <= 1e-7f && *beta == 0.5f;
}

// A Multiply of f32 values whose inputs are x and Sigmoid(x) (of x's shape: nothing broadcasts),
// the Sigmoid (of x, or of x times 1) read by the Multiply alone; or x and such a HardSigmoid(x).
bool fuse_swish(const std::shared_ptr<Node>& node) {
    if (!is_type<op::v1::Multiply>(node) || node->get_output_element_type(0) != element::f32)
        return false;
    for (size_t i = 0; i < 2; ++i) {
        const Output<Node> logistic = node->input_value(i), x = node->input_value(1 - i);
        Node* gate = logistic.get_node();
        if (plan::sole_reader(*gate) != node.get())
            continue;
        std::shared_ptr<Node> fused;
        if (is_type<op::v0::Sigmoid>(gate) && logistic_of(*gate, x))
            fused = std::make_shared<op::v4::Swish>(x);
        else if (is_type<op::v0::HardSigmoid>(gate) && hard_logistic_of(*gate, x))
            fused = std::make_shared<op::v4::HSwish>(x);
        else
            continue;
        fused->set_friendly_name(node->get_friendly_name());
        return replace_output_update_name(node->output(0), fused->output(0));
    }
    return false;
}

}  // namespace

bool FuseSwish::run_on_model(const std::shared_ptr<Model>& model) {
    return rewrite_each(model, fuse_swish);
}

}  // namespace qx::cpu::passes
