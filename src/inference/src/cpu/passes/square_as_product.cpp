// Power(x, 2) (how exporters write the squares of a layer or RMS normalization's variance)
// becomes Multiply(x, x): the same value, correctly rounded, at the speed of a product of values
// instead of a power function per element, and a form the plan's normalization steps recognise.
#include "../plan/node_match.hpp"
#include "pipeline.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/power.hpp"

namespace qx::cpu::passes {

namespace {

// A Power of f32 values by a constant 2 that does not broadcast them.
bool square_as_product(const std::shared_ptr<Node>& node) {
    if (!is_type<op::v1::Power>(node) || node->get_output_element_type(0) != element::f32)
        return false;
    const Output<Node> x = node->input_value(0);
    const auto exponent = plan::scalar_f32(node->input_value(1));
    if (!exponent || *exponent != 2.0f || x.get_partial_shape() != node->get_output_partial_shape(0))
        return false;
    auto square = std::make_shared<op::v1::Multiply>(x, x);
    square->set_friendly_name(node->get_friendly_name());
    return replace_output_update_name(node->output(0), square->output(0));
}

}  // namespace

bool SquareAsProduct::run_on_model(const std::shared_ptr<Model>& model) {
    return rewrite_each(model, square_as_product);
}

}  // namespace qx::cpu::passes
