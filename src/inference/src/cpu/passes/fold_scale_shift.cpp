// Scale-shift chains after a convolution or product folded into its weights and one bias: what
// converters write as BatchNormalization or as separate Mul and Add nodes costs the plan nothing
// beyond the fused step's bias.
#include <cmath>
#include <optional>

#include "../plan/node_match.hpp"
#include "pipeline.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/batch_norm.hpp"
#include "quorvix/op/clamp.hpp"
#include "quorvix/op/convolution.hpp"
#include "quorvix/op/group_conv.hpp"
#include "quorvix/op/hard_sigmoid.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/multiply.hpp"

namespace qx::cpu::passes {

namespace {

// y = scale[c] * x + shift[c], composed in double along a chain.
struct Affine {
    std::vector<double> scale, shift;
    bool scaled = false, shifted = false;

    explicit Affine(size_t channels) : scale(channels, 1.0), shift(channels, 0.0) {}

    void multiply(const std::vector<double>& m) {
        for (size_t c = 0; c < scale.size(); ++c) {
            scale[c] *= m[c];
            shift[c] *= m[c];
        }
        scaled = true;
    }
    void add(const std::vector<double>& a) {
        for (size_t c = 0; c < shift.size(); ++c)
            shift[c] += a[c];
        shifted = true;
    }
};

bool all_finite(const std::vector<double>& values) {
    for (const double v : values)
        if (!std::isfinite(v))
            return false;
    return true;
}

std::vector<double> widened(const std::vector<float>& values) {
    return {values.begin(), values.end()};
}

// What a head computes its channels along, and how its constant weights are cut by channel.
struct Head {
    size_t axis = 0;      // the channel axis of its output
    size_t channels = 0;  // of its output
    const op::v0::Constant* weights = nullptr;
    bool rows = true;  // the weights hold a channel's values in one contiguous block; else one column each
};

std::optional<Head> head_of(const Node& node) {
    const bool conv = is_type<op::v1::Convolution>(&node) || is_type<op::v1::GroupConvolution>(&node);
    const auto* matmul = dynamic_cast<const op::v0::MatMul*>(&node);
    if (!conv && !matmul)
        return std::nullopt;
    Head head;
    head.weights = plan::as_constant(node.input_value(1));
    const PartialShape& out = node.get_output_partial_shape(0);
    if (!head.weights || head.weights->get_element_type() != element::f32 || out.rank().is_dynamic() ||
        out.size() < (conv ? 3u : 2u))
        return std::nullopt;
    head.axis = conv ? 1 : out.size() - 1;
    if (out[head.axis].is_dynamic())
        return std::nullopt;
    head.channels = static_cast<size_t>(out[head.axis].get_length());
    if (matmul) {
        if (matmul->get_transpose_a() || head.weights->get_shape().size() != 2 ||
            node.get_input_partial_shape(0).rank().is_dynamic() || node.get_input_partial_shape(0).size() < 2)
            return std::nullopt;
        head.rows = matmul->get_transpose_b();
    }
    return head.channels && shape_size(head.weights->get_shape()) % head.channels == 0 ? std::optional(head)
                                                                                        : std::nullopt;
}

// The per-channel scale and shift of a BatchNormInference of `value` (channels on axis 1), or
// false where folding could change its result: variance + epsilon not positive, a value not finite.
bool batch_norm_affine(const Node& node, const Output<Node>& value, const Head& head, Affine& affine) {
    const auto* norm = dynamic_cast<const op::v5::BatchNormInference*>(&node);
    if (!norm || head.axis != 1 || node.input_value(0) != value)
        return false;
    std::vector<std::vector<double>> params;  // gamma, beta, mean, variance
    for (size_t i = 1; i < 5; ++i) {
        const auto* constant = plan::as_constant(node.input_value(i));
        if (!constant || constant->get_element_type() != element::f32 ||
            shape_size(constant->get_shape()) != head.channels)
            return false;
        params.push_back(constant->cast_vector<double>());
    }
    std::vector<double> scale(head.channels), shift(head.channels);
    for (size_t c = 0; c < head.channels; ++c) {
        const double term = params[3][c] + norm->get_eps_value();
        if (!(term > 0.0))
            return false;
        scale[c] = params[0][c] / std::sqrt(term);
        shift[c] = params[1][c] - params[2][c] * scale[c];
    }
    if (!all_finite(scale) || !all_finite(shift))
        return false;
    affine.multiply(scale);
    affine.add(shift);
    return true;
}

// alpha * x + beta of a HardSigmoid of `value` by finite constants; its clamp to [0, 1] follows
// the folded step (which keeps a NaN, where the HardSigmoid's kernel makes it 1).
bool hard_sigmoid_affine(const Node& node, const Output<Node>& value, const Head& head, Affine& affine) {
    if (!is_type<op::v0::HardSigmoid>(&node) || node.input_value(0) != value)
        return false;
    const auto alpha = plan::scalar_f32(node.input_value(1)), beta = plan::scalar_f32(node.input_value(2));
    if (!alpha || !beta || !std::isfinite(*alpha) || !std::isfinite(*beta))
        return false;
    affine.multiply(std::vector<double>(head.channels, *alpha));
    affine.add(std::vector<double>(head.channels, *beta));
    return true;
}

// Takes `node`, which reads `value`, into the chain's affine map when it is a step of one.
bool take(const Node& node, const Output<Node>& value, const Head& head, Affine& affine) {
    const bool multiply = is_type<op::v1::Multiply>(&node);
    if (multiply || is_type<op::v1::Add>(&node)) {
        const std::vector<float> values = plan::channel_values(node, value, head.axis);
        const std::vector<double> wide = widened(values);
        if (values.empty() || !all_finite(wide))
            return false;
        multiply ? affine.multiply(wide) : affine.add(wide);
        return true;
    }
    return batch_norm_affine(node, value, head, affine) || hard_sigmoid_affine(node, value, head, affine);
}

// The weights with each channel's values multiplied by its scale.
std::shared_ptr<op::v0::Constant> scaled_weights(const Head& head, const std::vector<double>& scale) {
    const Shape& shape = head.weights->get_shape();
    const float* source = head.weights->get_data_ptr<float>();
    std::vector<float> values(source, source + shape_size(shape));
    const size_t block = values.size() / head.channels;
    for (size_t i = 0; i < values.size(); ++i) {
        const size_t channel = head.rows ? i / block : i % head.channels;
        values[i] = static_cast<float>(values[i] * scale[channel]);
    }
    return std::make_shared<op::v0::Constant>(element::f32, shape, values);
}

// Per-channel values as a constant that broadcasts along the head's channel axis.
std::shared_ptr<op::v0::Constant> channel_constant(const Head& head, size_t rank, const std::vector<double>& shift) {
    Shape shape(rank - head.axis, 1);
    shape[0] = head.channels;
    return std::make_shared<op::v0::Constant>(element::f32, shape, std::vector<float>(shift.begin(), shift.end()));
}

// Folds the chain after `node`, if there is one worth folding.
bool fold_chain(const std::shared_ptr<Node>& node) {
    const auto head = head_of(*node);
    if (!head)
        return false;
    Affine affine(head->channels);
    NodeVector chain;
    Output<Node> value = node->output(0);
    bool clamped = false;  // a HardSigmoid ended the chain
    for (Node* next = plan::sole_reader(*node); next && !clamped && take(*next, value, *head, affine);
         next = plan::sole_reader(*next)) {
        chain.push_back(next->shared_from_this());
        value = next->output(0);
        clamped = is_type<op::v0::HardSigmoid>(next);
    }
    // A single bias is the plan's fused step already.
    if (chain.empty() || (!affine.scaled && chain.size() == 1))
        return false;
    const std::shared_ptr<Node>& last = chain.back();
    const Output<Node> weights =
        affine.scaled ? scaled_weights(*head, affine.scale)->output(0) : node->input_value(1);
    auto folded = node->clone_with_new_inputs({node->input_value(0), weights});
    folded->set_friendly_name(node->get_friendly_name());
    folded->get_rt_info() = node->get_rt_info();
    std::shared_ptr<Node> result = folded;
    if (affine.shifted) {
        const size_t rank = node->get_output_partial_shape(0).size();
        result = std::make_shared<op::v1::Add>(folded, channel_constant(*head, rank, affine.shift));
    }
    if (clamped)
        result = std::make_shared<op::v0::Clamp>(result, 0.0, 1.0);
    if (result != folded)
        result->set_friendly_name(last->get_friendly_name());
    return replace_output_update_name(last->output(0), result->output(0));
}

// A BatchNormInference that no fold took, as x * scale + shift per channel: two element-wise
// nodes that the plan runs as one step with the activation after them.
bool batch_norm_as_scale_shift(const std::shared_ptr<Node>& node) {
    if (!is_type<op::v5::BatchNormInference>(node.get()) || node->get_input_element_type(0) != element::f32)
        return false;
    const PartialShape& shape = node->get_input_partial_shape(0);
    if (shape.rank().is_dynamic() || shape.size() < 2 || shape[1].is_dynamic() || shape[1].get_length() == 0)
        return false;
    Head head;
    head.axis = 1;
    head.channels = static_cast<size_t>(shape[1].get_length());
    Affine affine(head.channels);
    if (!batch_norm_affine(*node, node->input_value(0), head, affine))
        return false;
    auto scaled = std::make_shared<op::v1::Multiply>(node->input_value(0), channel_constant(head, shape.size(), affine.scale));
    auto shifted = std::make_shared<op::v1::Add>(scaled, channel_constant(head, shape.size(), affine.shift));
    shifted->set_friendly_name(node->get_friendly_name());
    return replace_output_update_name(node->output(0), shifted->output(0));
}

}  // namespace

bool BatchNormAsScaleShift::run_on_model(const std::shared_ptr<Model>& model) {
    return rewrite_each(model, batch_norm_as_scale_shift);
}

bool FoldScaleShift::run_on_model(const std::shared_ptr<Model>& model) {
    return rewrite_each(model, fold_chain);
}

}  // namespace qx::cpu::passes
