// Bounds written as Maximum and Minimum by scalar constants (how a Clip with bound inputs, such as
// ReLU6, arrives) become one Clamp, which the plan fuses into the convolution or product before it.
#include <limits>
#include <optional>

#include "../plan/node_match.hpp"
#include "pipeline.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/clamp.hpp"
#include "quorvix/op/maximum.hpp"
#include "quorvix/op/minimum.hpp"

namespace qx::cpu::passes {

namespace {

// The bounded value and the bound of a Maximum or Minimum of f32 values by a scalar constant
// that does not broadcast the value, where a Clamp gives the same values.
struct Bound {
    Output<Node> value;
    float bound;
};

std::optional<Bound> bound_of(const Node& node) {
    if (node.get_output_size() != 1 || node.get_output_element_type(0) != element::f32 ||
        !(is_type<op::v1::Maximum>(&node) || is_type<op::v1::Minimum>(&node)))
        return std::nullopt;
    for (size_t i = 0; i < 2; ++i) {
        const auto bound = plan::scalar_f32(node.input_value(i));
        const Output<Node> value = node.input_value(1 - i);
        if (!bound || value.get_partial_shape() != node.get_output_partial_shape(0))
            continue;
        // Of equal values the operations give their first: a zero bound first turns -0 into +0
        // (or back), which a Clamp does not.
        if (i == 1 || *bound != 0.0f)
            return Bound{value, *bound};
    }
    return std::nullopt;
}

// Maximum(x, low) then, optionally, Minimum(., high); or Minimum(x, high) alone. Both give Clamp's
// values exactly (NaN passes, a -0 stays) when low <= high, which also rules out NaN bounds.
bool fold_bounds(const std::shared_ptr<Node>& node) {
    const auto first = bound_of(*node);
    if (!first || node->output(0).get_target_inputs().empty())
        return false;
    const double infinity = std::numeric_limits<double>::infinity();
    double low = -infinity, high = first->bound;
    std::shared_ptr<Node> last = node;
    if (is_type<op::v1::Maximum>(node)) {
        low = first->bound;
        high = infinity;
        Node* next = plan::sole_reader(*node);
        const auto second = next && is_type<op::v1::Minimum>(next) ? bound_of(*next) : std::nullopt;
        if (second && second->value == node->output(0)) {
            high = second->bound;
            last = next->shared_from_this();
        }
    }
    if (!(low <= high))
        return false;
    auto clamp = std::make_shared<op::v0::Clamp>(first->value, low, high);
    clamp->set_friendly_name(last->get_friendly_name());
    return replace_output_update_name(last->output(0), clamp->output(0));
}

}  // namespace

bool FoldBoundsIntoClamp::run_on_model(const std::shared_ptr<Model>& model) {
    return rewrite_each(model, fold_bounds);
}

}  // namespace qx::cpu::passes
