// The Gelu of models that write it out (GPT-2's 0.5 * x * (1 + tanh(sqrt(2 / pi) * (x + 0.044715 *
// x^3))), and 0.5 * x * (1 + erf(x / sqrt(2))), or as TensorFlow does 0.5 * x * (1 - erf(-x /
// sqrt(2))): the same value, erf and tanh being odd) becomes one Gelu, an activation the plan's fused
// steps apply: the product before it then writes its result activated, and the chain's five to
// eight element-wise passes over the widest values of a transformer are gone. A Reshape between
// the product and the chain moves after the Gelu, which works element by element.
#include <cmath>
#include <optional>
#include <unordered_set>

#include "../plan/node_match.hpp"
#include "pipeline.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/erf.hpp"
#include "quorvix/op/gelu.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/negative.hpp"
#include "quorvix/op/power.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/tanh.hpp"

namespace qx::cpu::passes {

namespace {

bool near(double value, double expected) { return std::abs(value - expected) <= 1e-6 * std::abs(expected); }

// A value written as a product: the factors of its Multiply nodes, each with the node that reads
// it, and the scalar constants they multiply by (or divide by, or -1 for a Negative) gathered into
// one number. Only nodes
// the chain alone reads are opened, so that a value other nodes read is a factor of its own.
struct Factor {
    Output<Node> value;
    const Node* reader;
};

struct Product {
    std::vector<Factor> factors;
    double scale = 1.0;
};

// Whether the chain alone reads a factor (its reader is the only one).
bool chain_only(const Factor& factor) { return plan::sole_reader(*factor.value.get_node()) == factor.reader; }

void gather_factors(const Factor& factor, bool open, Product& product) {
    Node* node = factor.value.get_node();
    if (open && is_type<op::v0::Negative>(node)) {
        product.scale = -product.scale;
        const Factor input{node->input_value(0), node};
        gather_factors(input, chain_only(input), product);
        return;
    }
    const bool multiply = is_type<op::v1::Multiply>(node), divide = is_type<op::v1::Divide>(node);
    const auto right = multiply || divide ? plan::scalar_f32(node->input_value(1)) : std::nullopt;
    if (!open || !(multiply || (divide && right && *right != 0.0))) {
        product.factors.push_back(factor);
        return;
    }
    for (size_t i = 0; i < (divide ? 1 : 2); ++i) {
        if (const auto constant = plan::scalar_f32(node->input_value(i)); multiply && constant) {
            product.scale *= *constant;
            continue;
        }
        const Factor input{node->input_value(i), node};
        gather_factors(input, chain_only(input), product);
    }
    if (divide)
        product.scale /= *right;
}

Product product_of(const Factor& factor) {
    Product product;
    gather_factors(factor, true, product);
    return product;
}

// Whether a product is x^3: Power(x, 3) or x * x * x.
bool is_cube(const Product& product, const Output<Node>& x) {
    if (product.factors.size() == 3)
        return product.factors[0].value == x && product.factors[1].value == x && product.factors[2].value == x;
    if (product.factors.size() != 1 || !chain_only(product.factors[0]))
        return false;
    Node* power = product.factors[0].value.get_node();
    const auto exponent = is_type<op::v1::Power>(power) ? plan::scalar_f32(power->input_value(1)) : std::nullopt;
    return exponent && *exponent == 3.0 && power->input_value(0) == x;
}

// Whether Tanh's argument is sign * sqrt(2 / pi) * (x + 0.044715 * x^3).
bool is_tanh_argument(const Factor& argument, const Output<Node>& x, double sign) {
    const Product outer = product_of(argument);
    if (!chain_only(argument) || outer.factors.size() != 1 || !chain_only(outer.factors[0]) ||
        !near(outer.scale, sign * std::sqrt(2.0 / M_PI)))
        return false;
    Node* sum = outer.factors[0].value.get_node();
    if (!is_type<op::v1::Add>(sum))
        return false;
    for (size_t i = 0; i < 2; ++i) {
        const Factor cubic{sum->input_value(1 - i), sum};
        if (sum->input_value(i) != x || !chain_only(cubic))
            continue;
        const Product terms = product_of(cubic);
        return near(terms.scale, 0.044715) && is_cube(terms, x);
    }
    return false;
}

// Which Gelu x * one_plus / 2 is, where one_plus is 1 + tanh(...) or 1 + erf(...), or 1 - tanh(-...)
// or 1 - erf(-...).
std::optional<op::GeluApproximationMode> gelu_mode(const Factor& one_plus, const Output<Node>& x) {
    Node* sum = one_plus.value.get_node();
    const bool subtract = is_type<op::v1::Subtract>(sum);
    if (!(subtract || is_type<op::v1::Add>(sum)) || !chain_only(one_plus))
        return std::nullopt;
    const double sign = subtract ? -1.0 : 1.0;  // of the curve's argument
    for (size_t i = 0; i < (subtract ? 1 : 2); ++i) {
        const auto one = plan::scalar_f32(sum->input_value(i));
        const Factor curve{sum->input_value(1 - i), sum};
        Node* function = curve.value.get_node();
        if (!one || *one != 1.0 || !chain_only(curve) || function->get_input_size() != 1)
            continue;
        const Factor argument{function->input_value(0), function};
        if (is_type<op::v0::Erf>(function)) {
            const Product scaled = product_of(argument);
            if (chain_only(argument) && scaled.factors.size() == 1 && scaled.factors[0].value == x &&
                near(scaled.scale, sign / std::sqrt(2.0)))
                return op::GeluApproximationMode::ERF;
        } else if (is_type<op::v0::Tanh>(function) && is_tanh_argument(argument, x, sign)) {
            return op::GeluApproximationMode::TANH;
        }
    }
    return std::nullopt;
}

bool fuse_gelu(const std::shared_ptr<Node>& node) {
    if (!is_type<op::v1::Multiply>(node) || node->get_output_element_type(0) != element::f32)
        return false;
    const Product product = product_of({node->output(0), nullptr});
    if (product.factors.size() != 2 || !near(product.scale, 0.5))
        return false;
    for (size_t i = 0; i < 2; ++i) {
        const Output<Node> x = product.factors[i].value;
        if (x.get_partial_shape() != node->get_output_partial_shape(0))
            continue;
        if (const auto mode = gelu_mode(product.factors[1 - i], x)) {
            auto gelu = std::make_shared<op::v7::Gelu>(x, *mode);
            gelu->set_friendly_name(node->get_friendly_name());
            return replace_output_update_name(node->output(0), gelu->output(0));
        }
    }
    return false;
}

// A Gelu of a Reshape it alone reads (of the nodes still in the graph: the chains it replaced may
// be held elsewhere) is applied before the Reshape, next to the product that makes the value,
// whose stores it can then join.
bool move_before_reshape(const std::shared_ptr<Node>& node, const std::unordered_set<const Node*>& live) {
    if (!is_type<op::v7::Gelu>(node) || !is_type<op::v1::Reshape>(node->get_input_node_ptr(0)))
        return false;
    Node* reshape = node->get_input_node_ptr(0);
    for (const Input<Node>& reader : reshape->output(0).get_target_inputs())
        if (reader.get_node() != node.get() && live.count(reader.get_node()))
            return false;
    const auto gelu = node->clone_with_new_inputs({reshape->input_value(0)});
    gelu->set_friendly_name(node->get_friendly_name());
    const auto moved = reshape->clone_with_new_inputs({gelu, reshape->input_value(1)});
    moved->set_friendly_name(reshape->get_friendly_name());
    return replace_output_update_name(node->output(0), moved->output(0));
}

}  // namespace

bool FuseGelu::run_on_model(const std::shared_ptr<Model>& model) {
    if (!rewrite_each(model, fuse_gelu))
        return false;
    const NodeVector nodes = model->get_ordered_ops();
    std::unordered_set<const Node*> live;
    for (const auto& node : nodes)
        live.insert(node.get());
    for (const auto& node : nodes)
        move_before_reshape(node, live);
    return true;
}

}  // namespace qx::cpu::passes
