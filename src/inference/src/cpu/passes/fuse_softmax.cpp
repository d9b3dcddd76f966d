// exp(x - max(x)) / sum(exp(x - max(x))) over one axis, as front ends that trace a function write
// a softmax (the maximum perhaps taken against -inf, each reduced value reshaped back to keep its
// axis), becomes one Softmax: one pass over each row instead of six steps and two stored
// intermediates of the data's size.
#include <cmath>

#include "../plan/node_match.hpp"
#include "pipeline.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/exp.hpp"
#include "quorvix/op/maximum.hpp"
#include "quorvix/op/reduce_max.hpp"
#include "quorvix/op/reduce_sum.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/softmax.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "quorvix/op/util/reduction_base.hpp"

namespace qx::cpu::passes {

namespace {

// Whether `value` is a scalar f32 constant -inf (the start value of a traced max reduction).
bool is_minus_infinity(const Output<Node>& value) {
    const auto v = plan::scalar_f32(value);
    return v && std::isinf(*v) && *v < 0;
}

// The reduction of `data` (of a static shape) over one axis whose value `value` is with that
// axis back as a 1: the reduction itself when it keeps its axes, or a Reshape or Unsqueeze of
// it, perhaps of its Maximum with a constant -inf. Null otherwise; `axis` receives the axis.
const Node* row_reduction(const Output<Node>& value, const Output<Node>& data, size_t& axis) {
    const PartialShape& shape = data.get_partial_shape();
    if (shape.is_dynamic() || value.get_partial_shape().is_dynamic())
        return nullptr;
    const Node* node = value.get_node();
    const bool restored = is_type<op::v1::Reshape>(node) || is_type<op::v0::Unsqueeze>(node);
    if (restored) {
        node = node->get_input_node_ptr(0);
        if (is_type<op::v1::Maximum>(node))
            for (size_t i = 0; i < 2; ++i)
                if (is_minus_infinity(node->input_value(i))) {
                    node = node->get_input_node_ptr(1 - i);
                    break;
                }
    }
    const auto* reduce = dynamic_cast<const op::util::ReductionBase*>(node);
    if (!reduce || reduce->input_value(0) != data || reduce->get_keep_dims() == restored)
        return nullptr;
    const AxisSet axes = reduce->get_reduction_axes();
    if (axes.size() != 1)
        return nullptr;
    axis = *axes.begin();
    Shape kept = shape.to_shape();
    kept[axis] = 1;
    return value.get_shape() == kept ? reduce : nullptr;
}

// Divide(Exp(Subtract(x, max)), sum) with max and sum row reductions over the same axis, the
// maximum of x and the sum of the Exp.
bool fuse_softmax(const std::shared_ptr<Node>& node) {
    if (!is_type<op::v1::Divide>(node) || node->get_output_element_type(0) != element::f32)
        return false;
    Node* exp = node->get_input_node_ptr(0);
    if (!is_type<op::v0::Exp>(exp) || !is_type<op::v1::Subtract>(exp->get_input_node_ptr(0)))
        return false;
    Node* subtract = exp->get_input_node_ptr(0);
    const Output<Node> x = subtract->input_value(0);
    size_t sum_axis = 0, max_axis = 0;
    if (!is_type<op::v1::ReduceSum>(row_reduction(node->input_value(1), exp->output(0), sum_axis)) ||
        !is_type<op::v1::ReduceMax>(row_reduction(subtract->input_value(1), x, max_axis)) || max_axis != sum_axis)
        return false;
    auto softmax = std::make_shared<op::v8::Softmax>(x, static_cast<int64_t>(sum_axis));
    softmax->set_friendly_name(node->get_friendly_name());
    return replace_output_update_name(node->output(0), softmax->output(0));
}

}  // namespace

bool FuseSoftmax::run_on_model(const std::shared_ptr<Model>& model) {
    return rewrite_each(model, fuse_softmax);
}

}  // namespace qx::cpu::passes
