// The matchers of the plan's fusions: which chains of nodes run as one step (fusion.hpp lists
// them), each built through the kernels of fused_kernels.hpp. A matcher reads the graph only; the
// plan drops the nodes of a fusion it takes.
#include "fusion.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_set>

#include "epilogue.hpp"
#include "fused_kernels.hpp"
#include "node_match.hpp"
#include "quorvix/kernels/convolution.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/clamp.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convolution.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/gelu.hpp"
#include "quorvix/op/group_conv.hpp"
#include "quorvix/op/hswish.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/max_pool.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/mvn.hpp"
#include "quorvix/op/reduce_mean.hpp"
#include "quorvix/op/relu.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/sigmoid.hpp"
#include "quorvix/op/sqrt.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/swish.hpp"
#include "quorvix/op/tanh.hpp"

namespace qx::cpu::plan {

namespace {

bool is_static_f32(const Output<Node>& value) {
    return value.get_element_type() == element::f32 && value.get_partial_shape().is_static();
}

// --- the epilogue of a chain ---------------------------------------------------------------------

// The activation `node` computes, if it is one an epilogue runs.
bool read_activation(const Node& node, Epilogue& epilogue) {
    if (node.get_input_size() != 1 || node.get_output_element_type(0) != element::f32)
        return false;
    if (is_type<op::v0::Relu>(&node)) {
        epilogue.activation = Activation::relu;
    } else if (is_type<op::v0::Sigmoid>(&node)) {
        epilogue.activation = Activation::sigmoid;
    } else if (is_type<op::v0::Tanh>(&node)) {
        epilogue.activation = Activation::tanh;
    } else if (is_type<op::v4::HSwish>(&node)) {
        epilogue.activation = Activation::hswish;
    } else if (is_type<op::v4::Swish>(&node)) {  // one input: beta 1
        epilogue.activation = Activation::swish;
    } else if (is_type<op::v0::Gelu>(&node)) {
        epilogue.activation = Activation::gelu_erf;
    } else if (const auto* gelu = dynamic_cast<const op::v7::Gelu*>(&node)) {
        const bool tanh = gelu->get_approximation_mode() == op::GeluApproximationMode::TANH;
        epilogue.activation = tanh ? Activation::gelu_tanh : Activation::gelu_erf;
    } else if (const auto* clamp = dynamic_cast<const op::v0::Clamp*>(&node)) {
        epilogue.activation = Activation::clamp;
        epilogue.low = static_cast<float>(clamp->get_min());
        epilogue.high = static_cast<float>(clamp->get_max());
    } else {
        return false;
    }
    return true;
}

// The bias and activation that follow `head`, added to `nodes`; the bias values in `bias`.
Epilogue follow_chain(Node& head, size_t channel_axis, NodeVector& nodes, std::vector<float>& bias) {
    Epilogue epilogue;
    Node* next = sole_reader(head);
    if (next && is_type<op::v1::Add>(next)) {
        bias = channel_values(*next, head.output(0), channel_axis);
        if (!bias.empty()) {
            nodes.push_back(next->shared_from_this());
            next = sole_reader(*next);
        }
    }
    if (next && read_activation(*next, epilogue))
        nodes.push_back(next->shared_from_this());
    return epilogue;
}

// Whether `value` is f32 of a static rank of at least `rank` axes, the last one static.
bool f32_static_last_axis(const Output<Node>& value, size_t rank) {
    const PartialShape& shape = value.get_partial_shape();
    return value.get_element_type() == element::f32 && shape.rank().is_static() && shape.size() >= rank &&
           shape[shape.size() - 1].is_static();
}

// --- a convolution -------------------------------------------------------------------------------

bool is_f32_convolution(const Node& node) {
    return (is_type<op::v1::Convolution>(&node) || is_type<op::v1::GroupConvolution>(&node)) &&
           node.get_input_element_type(0) == element::f32 && is_static_f32(node.input_value(1));
}

// Convolution or GroupConvolution of static f32 shapes but perhaps the batch (the pads resolved
// by validation); out_shape and step_shape of batch 1 where it is open.
std::unique_ptr<Kernel> convolution_kernel(const Node& node,
                                           const std::vector<float>& bias,
                                           const Epilogue& epilogue,
                                           bool residual,
                                           const Shape& out_shape,
                                           const Shape& step_shape,
                                           bool scaled_channels = false) {
    if (!is_f32_convolution(node) || !f32_static_but_batch(node.input_value(0)))
        return nullptr;
    return convolution_kernel_for(node, bias, epilogue, residual, with_batch(node.get_input_partial_shape(0), 1),
                                  node.get_input_partial_shape(0)[0].is_dynamic(), out_shape, step_shape,
                                  scaled_channels);
}

// The layer of the convolution `conv` (static f32 shapes but the batch) and the bias and activation
// after it, appended to `nodes`; none where the kernels take no such convolution.
std::optional<PairLayer> layer_at(Node& conv, NodeVector& nodes) {
    if (!is_f32_convolution(conv) || !f32_static_but_batch(conv.input_value(0)) ||
        !f32_static_but_batch(conv.output(0)))
        return std::nullopt;
    const auto g = geometry_of(conv, with_batch(conv.get_input_partial_shape(0), 1),
                               with_batch(conv.get_output_partial_shape(0), 1));
    if (!g)
        return std::nullopt;
    nodes.push_back(conv.shared_from_this());
    PairLayer layer{*g, {}, {}};
    layer.epilogue = follow_chain(conv, 1, nodes, layer.bias);
    return layer;
}

// An f32 convolution of constant filters and explicit pads whose image sizes
// (or more) are open, with the bias and activation after it: one step of open image sizes. A
// residual Add or a pooling does not join it (open shapes could broadcast there).
std::optional<Fusion> open_image_convolution_at(Node& head) {
    const auto* conv = dynamic_cast<const op::util::ConvolutionBase*>(&head);
    const PartialShape& data = head.get_input_partial_shape(0);
    if (!conv || !is_f32_convolution(head) || conv->get_auto_pad() != op::PadType::EXPLICIT ||
        data.rank().is_dynamic() || data.size() < 3 || data.size() > 5 ||
        !as_constant(head.input_value(1)))
        return std::nullopt;
    Fusion fusion;
    fusion.nodes.push_back(head.shared_from_this());
    std::vector<float> bias;
    const Epilogue epilogue = follow_chain(head, 1, fusion.nodes, bias);
    fusion.kernel = open_image_convolution_kernel(head, std::move(bias), epilogue);
    fusion.inputs = {head.input_value(0), head.input_value(1)};
    return fusion;
}

// A residual connection after `last`, the end of a product's or convolution's chain before any
// activation: the Add that alone reads it and adds another f32 value of the same shape, static
// but an open batch on both sides, then the activation after that Add, both appended to `nodes`.
// Returns the other value, which the step adds to each piece of its result while the piece is in
// cache; a run where the open batches differ (one side of one image) goes image by image
// (run_images_apart). Where `open` (a product), the shapes may be open axes that agree (the kernel
// compares them on each run): a run where the Add broadcasts takes the product, the Add and the
// activation apart. A product's result may reach the Add through a Reshape that alone reads it (a 2-D
// product of a sequence's rows, reshaped back): the Reshape is appended before the Add.
std::optional<Output<Node>> residual_after(Node& last, Epilogue& epilogue, NodeVector& nodes, bool open = false) {
    Node* add = sole_reader(last);
    auto* reshape = open ? as_type<op::v1::Reshape>(add) : nullptr;
    if (reshape) {
        if (reshape->input_value(0) != last.output(0))
            return std::nullopt;
        add = sole_reader(*reshape);
    }
    const Output<Node> result = reshape ? reshape->output(0) : last.output(0);
    const auto fits = [&](const Output<Node>& value) {
        const PartialShape& shape = value.get_partial_shape();
        return value.get_element_type() == element::f32 && (open ? shape.rank().is_static() : static_but_batch(shape)) &&
               shape == result.get_partial_shape();
    };
    if (!add || !is_type<op::v1::Add>(add) || !fits(add->output(0)))
        return std::nullopt;
    const size_t other = add->input_value(0) == result ? 1 : 0;
    const Output<Node> value = add->input_value(other);
    if (add->input_value(1 - other) != result || value == result || !fits(value))
        return std::nullopt;
    if (reshape)
        nodes.push_back(reshape->shared_from_this());
    nodes.push_back(add->shared_from_this());
    if (Node* next = sole_reader(*add); next && read_activation(*next, epilogue))
        nodes.push_back(next->shared_from_this());
    return value;
}

// The convolution of type Conv that alone reads the end of `nodes`' chain, or null.
template <class Conv>
Node* next_convolution(const NodeVector& nodes) {
    Node* next = sole_reader(*nodes.back());
    return next && is_type<Conv>(next) && next->input_value(0) == nodes.back()->output(0) ? next : nullptr;
}

// The run of convolutions that starts at `head`: a 1x1 convolution then a depthwise one (then a 1x1
// one where all three run as one), or a depthwise convolution then a 1x1 one; a 1x1 one last with
// the residual Add (and activation) after it where `residual_add`.
std::optional<Fusion> convolution_pair_at(Node& head, bool residual_add) {
    const bool pointwise_first = is_type<op::v1::Convolution>(&head);
    if (!pointwise_first && !is_type<op::v1::GroupConvolution>(&head))
        return std::nullopt;
    Fusion fusion;
    std::vector<PairLayer> layers;
    std::vector<Node*> convolutions;
    const auto take = [&](Node* conv) {
        auto layer = conv ? layer_at(*conv, fusion.nodes) : std::nullopt;
        if (layer) {
            layers.push_back(std::move(*layer));
            convolutions.push_back(conv);
        }
        return layer.has_value();
    };
    const auto epilogue = [&](size_t i) { return layer_epilogue(layers[i]); };
    const bool paired = take(&head) && (pointwise_first ? take(next_convolution<op::v1::GroupConvolution>(fusion.nodes))
                                                        : take(next_convolution<op::v1::Convolution>(fusion.nodes)));
    if (!paired || layers[0].geometry.in[0] != 1)
        return std::nullopt;
    const size_t pair_nodes = fusion.nodes.size();
    bool triple = pointwise_first && take(next_convolution<op::v1::Convolution>(fusion.nodes));
    std::optional<Output<Node>> residual;
    if ((triple || !pointwise_first) && residual_add && layers.back().epilogue.activation == Activation::none)
        residual = residual_after(*fusion.nodes.back(), layers.back().epilogue, fusion.nodes);
    if (triple && !kernels::triple_applies({nullptr, layers[0].geometry, epilogue(0)},
                                           {nullptr, layers[1].geometry, epilogue(1)},
                                           {nullptr, layers[2].geometry, epilogue(2)})) {
        // The first two alone, as a pair.
        triple = false;
        fusion.nodes.resize(pair_nodes);
        layers.pop_back();
        convolutions.pop_back();
        residual.reset();
    }
    const auto applies = pointwise_first ? kernels::pair_applies : kernels::reverse_pair_applies;
    if (!triple && !applies(layers[0].geometry, epilogue(0), layers[1].geometry, epilogue(1)))
        return std::nullopt;
    fusion.inputs = {head.input_value(0)};
    for (Node* conv : convolutions)
        fusion.inputs.push_back(conv->input_value(1));
    if (residual)
        fusion.inputs.push_back(*residual);
    const bool open_batch = head.get_input_partial_shape(0)[0].is_dynamic();
    fusion.kernel = pair_kernel(std::move(layers), pointwise_first, residual.has_value(),
                                with_batch(convolutions.back()->get_output_partial_shape(0), 1), open_batch);
    return fusion;
}

// The max pooling over 2x2 windows at stride 2 without padding (the last row and column of an
// odd size dropped) that alone reads `last`, the end of a 2-D convolution's chain, with indices
// nobody reads; null if there is none. Only comparison activations are fused with it: the
// convolution pools in its registers after them.
Node* pool_after(Node& last, const Epilogue& epilogue) {
    if (!kernels::in_registers(kernel_epilogue(epilogue).activation))
        return nullptr;
    Node* next = sole_reader(last);
    const auto* pool = dynamic_cast<const op::util::MaxPoolBase*>(next);
    const auto* v1 = dynamic_cast<const op::v1::MaxPool*>(next);
    const auto* v8 = dynamic_cast<const op::v8::MaxPool*>(next);
    if (!pool || !(v1 || v8) || !f32_static_but_batch(next->output(0)))
        return nullptr;
    const Shape in = with_batch(last.get_output_partial_shape(0), 1);
    const Shape pooled{in[0], in[1], in[2] / 2, in[3] / 2};
    const Shape two{2, 2}, zero{0, 0};
    const bool plain = in.size() == 4 && pool->get_kernel() == two && pool->get_strides() == Strides{2, 2} &&
                       pool->get_pads_begin() == zero && pool->get_pads_end() == zero &&
                       with_batch(next->get_output_partial_shape(0), 1) == pooled && (!v8 || v8->get_dilations() == Strides{1, 1});
    if (!plain || (v8 && !next->output(1).get_target_inputs().empty()))
        return nullptr;
    return next;
}

// --- a normalization with its scale and bias -----------------------------------------------------

std::optional<Fusion> normalization_at(Node& head) {
    const auto* mvn = dynamic_cast<const op::v6::MVN*>(&head);
    const auto* axes = mvn ? as_constant(head.input_value(1)) : nullptr;
    const PartialShape& shape = head.get_output_partial_shape(0);
    if (!axes || !mvn->get_normalize_variance() || head.get_output_element_type(0) != element::f32 ||
        head.get_input_element_type(0) != element::f32 || shape.rank().is_dynamic() ||
        head.get_input_partial_shape(0) != shape)
        return std::nullopt;
    const auto rank = static_cast<int64_t>(shape.size());
    if (rank == 0)
        return std::nullopt;
    // The axes must be the trailing ones, of static sizes.
    std::vector<int64_t> sorted = axes->cast_vector<int64_t>();
    for (auto& a : sorted)
        a = a < 0 ? a + rank : a;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    if (sorted.empty() || sorted.front() < 0 || sorted.back() != rank - 1 ||
        sorted.back() - sorted.front() + 1 != static_cast<int64_t>(sorted.size()))
        return std::nullopt;
    size_t length = 1;
    for (int64_t axis = sorted.front(); axis < rank; ++axis) {
        if (shape[axis].is_dynamic())
            return std::nullopt;
        length *= static_cast<size_t>(shape[axis].get_length());
    }
    Fusion fusion;
    fusion.nodes.push_back(head.shared_from_this());
    Node* scale = sole_reader(head);
    if (!scale || !is_type<op::v1::Multiply>(scale))
        return std::nullopt;
    std::vector<float> gamma = channel_values(*scale, head.output(0), shape.size() - 1), beta;
    if (gamma.empty())
        return std::nullopt;
    fusion.nodes.push_back(scale->shared_from_this());
    if (Node* shift = sole_reader(*scale); shift && is_type<op::v1::Add>(shift)) {
        beta = channel_values(*shift, scale->output(0), shape.size() - 1);
        if (!beta.empty())
            fusion.nodes.push_back(shift->shared_from_this());
    }
    fusion.kernel = normalization_kernel(shape.size(), length, mvn->get_eps(),
                                         mvn->get_eps_mode() == op::MVNEpsMode::INSIDE_SQRT, std::move(gamma),
                                         std::move(beta));
    fusion.inputs = {head.input_value(0)};
    return fusion;
}

// --- a root-mean-square normalization with its scale ---------------------------------------------

// The next node of a chain: the sole reader of `node` if it is of type Op.
template <class Op>
Node* next_of_type(const Node& node) {
    Node* next = sole_reader(node);
    return next && is_type<Op>(next) ? next : nullptr;
}

// Whether `mean` is a ReduceMean of `value` over its last axis, the axes kept.
bool mean_of_last_axis(const Node* mean, const Output<Node>& value) {
    const auto* axes = mean && is_type<op::v1::ReduceMean>(mean) ? as_constant(mean->input_value(1)) : nullptr;
    if (!axes || !static_cast<const op::v1::ReduceMean*>(mean)->get_keep_dims() || shape_size(axes->get_shape()) != 1 ||
        mean->input_value(0) != value)
        return false;
    const int64_t axis = axes->cast_vector<int64_t>()[0];
    return axis == -1 || axis == static_cast<int64_t>(value.get_partial_shape().size()) - 1;
}

// x / sqrt(mean(x * x) + eps) * gamma over the last axis: its nodes from Multiply(x, x) on.
struct RmsChain {
    NodeVector nodes;
    float eps;
    std::vector<float> gamma;
    size_t length;  // of the rows
};

// Multiply(x, x), ReduceMean over the last axis kept, Add of a scalar eps, Sqrt, Divide of x by
// it, Multiply by a constant along the last axis; x f32 with its last axis static.
std::optional<RmsChain> rms_chain_at(Node& head) {
    const Output<Node> x = head.input_value(0);
    if (head.input_value(1) != x || !f32_static_last_axis(x, 1))
        return std::nullopt;
    const size_t rank = x.get_partial_shape().size();
    Node* mean = sole_reader(head);
    if (!mean_of_last_axis(mean, head.output(0)))
        return std::nullopt;
    Node* add = next_of_type<op::v1::Add>(*mean);
    const std::vector<float> eps = add ? channel_values(*add, mean->output(0), rank - 1) : std::vector<float>{};
    Node* root = eps.size() == 1 ? next_of_type<op::v0::Sqrt>(*add) : nullptr;
    Node* divide = root ? next_of_type<op::v1::Divide>(*root) : nullptr;
    if (!divide || divide->input_value(0) != x || divide->input_value(1) != root->output(0))
        return std::nullopt;
    Node* scale = next_of_type<op::v1::Multiply>(*divide);
    std::vector<float> gamma = scale ? channel_values(*scale, divide->output(0), rank - 1) : std::vector<float>{};
    if (gamma.empty())
        return std::nullopt;
    RmsChain chain{{}, eps[0], std::move(gamma), static_cast<size_t>(x.get_partial_shape()[rank - 1].get_length())};
    for (Node* node : {&head, mean, add, root, divide, scale})
        chain.nodes.push_back(node->shared_from_this());
    return chain;
}

std::optional<Fusion> rms_norm_at(Node& head) {
    auto chain = rms_chain_at(head);
    if (!chain)
        return std::nullopt;
    Fusion fusion;
    fusion.nodes = std::move(chain->nodes);
    fusion.kernel = rms_norm_kernel(chain->length, chain->eps, std::move(chain->gamma));
    fusion.inputs = {head.input_value(0)};
    return fusion;
}

// Layer normalization written out (as older exporters and TensorFlow write it): d = x - mean(x)
// over the last axis, then the RMS chain of d (d / sqrt(mean(d * d) + eps) * gamma), then perhaps
// an Add of beta along the last axis. d is read by the chain alone. One normalization step.
std::optional<Fusion> written_out_layer_norm_at(Node& head) {
    const Output<Node> x = head.input_value(0);
    Node* center = sole_reader(head);
    if (!mean_of_last_axis(&head, x) || !f32_static_last_axis(x, 1) || !center ||
        !is_type<op::v1::Subtract>(center) || center->input_value(0) != x || center->input_value(1) != head.output(0))
        return std::nullopt;
    // Of d's readers, the chain's square (both its inputs) and its Divide.
    const auto readers = center->output(0).get_target_inputs();
    Node* square = nullptr;
    for (const Input<Node>& reader : readers)
        if (is_type<op::v1::Multiply>(reader.get_node()))
            square = reader.get_node();
    auto chain = square && readers.size() == 3 ? rms_chain_at(*square) : std::nullopt;
    if (!chain)
        return std::nullopt;
    const size_t rank = x.get_partial_shape().size();
    std::vector<float> beta;
    Fusion fusion;
    fusion.nodes = {head.shared_from_this(), center->shared_from_this()};
    fusion.nodes.insert(fusion.nodes.end(), chain->nodes.begin(), chain->nodes.end());
    if (Node* shift = next_of_type<op::v1::Add>(*chain->nodes.back())) {
        beta = channel_values(*shift, chain->nodes.back()->output(0), rank - 1);
        if (!beta.empty())
            fusion.nodes.push_back(shift->shared_from_this());
    }
    fusion.kernel =
        normalization_kernel(rank, chain->length, chain->eps, true, std::move(chain->gamma), std::move(beta));
    fusion.inputs = {x};
    return fusion;
}

// --- a per-channel scale and shift ---------------------------------------------------------------

// A Multiply and an Add by per-channel constants (channels on axis 1), then a Relu or Clamp.
std::optional<Fusion> scale_shift_at(Node& head) {
    const PartialShape& shape = head.get_output_partial_shape(0);
    if (head.get_output_element_type(0) != element::f32 || shape.rank().is_dynamic() || shape.size() < 2 ||
        shape[1].is_dynamic())
        return std::nullopt;
    const Output<Node> data = as_constant(head.input_value(0)) ? head.input_value(1) : head.input_value(0);
    if (data.get_partial_shape() != shape)
        return std::nullopt;
    std::vector<float> scale = channel_values(head, data, 1);
    Node* add = sole_reader(head);
    if (scale.empty() || !add || !is_type<op::v1::Add>(add))
        return std::nullopt;
    std::vector<float> shift = channel_values(*add, head.output(0), 1);
    if (shift.empty())
        return std::nullopt;
    Fusion fusion;
    fusion.nodes = {head.shared_from_this(), add->shared_from_this()};
    Epilogue epilogue;
    if (Node* next = sole_reader(*add); next && read_activation(*next, epilogue) &&
        (epilogue.activation == Activation::relu || epilogue.activation == Activation::clamp))
        fusion.nodes.push_back(next->shared_from_this());
    else
        epilogue.activation = Activation::none;
    fusion.kernel = scale_shift_kernel(std::move(scale), std::move(shift), epilogue);
    fusion.inputs = {data};
    return fusion;
}

// An Add of two values followed by a Relu: one pass over the data instead of two.
std::optional<Fusion> add_relu_at(Node& head) {
    Node* relu = sole_reader(head);
    if (!relu || !is_type<op::v0::Relu>(relu) || relu->get_output_element_type(0) != element::f32)
        return std::nullopt;
    Fusion fusion;
    fusion.kernel = add_relu_kernel(head);
    if (!fusion.kernel)
        return std::nullopt;
    fusion.nodes = {head.shared_from_this(), relu->shared_from_this()};
    fusion.inputs = {head.input_value(0), head.input_value(1)};
    return fusion;
}

// The rest of the chain of `conv` (whose bias and activation are in `epilogue` and `bias`, its
// nodes in `fusion`): a residual Add where `residual_add`, else a max pooling; then its kernel and
// inputs. With `scale` the step reads the data of the Multiply that heads `fusion` and scales its
// channels by `scale` (excited_convolution_at).
void add_convolution_chain(Node& conv, bool residual_add, Epilogue epilogue, const std::vector<float>& bias,
                           Fusion& fusion, const std::optional<Output<Node>>& scale = std::nullopt) {
    const Shape shape = with_batch(conv.get_output_partial_shape(0), 1);
    Shape step_shape = shape;
    std::optional<Output<Node>> residual;
    if (residual_add && epilogue.activation == Activation::none)
        residual = residual_after(*fusion.nodes.back(), epilogue, fusion.nodes);
    if (shape.size() == 4 && !residual) {
        if (Node* pool = pool_after(*fusion.nodes.back(), epilogue)) {
            epilogue.max_pool_2x2 = true;
            step_shape = with_batch(pool->get_output_partial_shape(0), 1);
            fusion.nodes.push_back(pool->shared_from_this());
        }
    }
    // A convolution with nothing after it is a step too: its filters are laid out once.
    fusion.kernel =
        convolution_kernel(conv, bias, epilogue, residual.has_value(), shape, step_shape, scale.has_value());
    const Node& multiply = *fusion.nodes.front();
    const Output<Node> data = scale ? multiply.input_value(multiply.input_value(0) == *scale ? 1 : 0)
                                    : conv.input_value(0);
    fusion.inputs = {data, conv.input_value(1)};
    if (residual)
        fusion.inputs.push_back(*residual);
    if (scale)
        fusion.inputs.push_back(*scale);
}

// x * s read by a convolution of a 1x1 window alone (no groups), s a value per channel of x for
// each image or all (the excitation of a squeeze-and-excitation block): one step that runs the
// convolution on x with the filters' input channels scaled by s, a copy per call, instead of the
// Multiply's pass over the data and its buffer. Taken where the filters hold at most an eighth of
// an image's values: MobileNetV3's 28x28 blocks (a twentieth) gained up to 10 us each at one, two
// and eight threads, where its 14x14 ones (filters of 0.57 images) lost up to 50 us.
std::optional<Fusion> excited_convolution_at(Node& head, bool residual_add) {
    Node* conv = sole_reader(head);
    if (!conv || !is_type<op::v1::Convolution>(conv) || !f32_static_but_batch(conv->output(0)) ||
        !as_constant(conv->input_value(1)) || !f32_static_but_batch(head.output(0)))
        return std::nullopt;
    const Shape image = with_batch(head.get_output_partial_shape(0), 1);
    const Shape& filters = conv->get_input_shape(1);
    if (image.size() < 3 || shape_size(filters) != filters[0] * filters[1] || 8 * shape_size(filters) > shape_size(image))
        return std::nullopt;
    // The data has the product's shape; the scale has its rank, the channels, and its batch either
    // 1 or the data's.
    for (size_t port : {0, 1}) {
        const Output<Node> data = head.input_value(port), scale = head.input_value(1 - port);
        const PartialShape& s = scale.get_partial_shape();
        if (data.get_partial_shape() != head.get_output_partial_shape(0) || scale.get_element_type() != element::f32 ||
            s.rank() != data.get_partial_shape().rank() || s[1] != image[1])
            continue;
        const bool batch_fits = s[0] == 1 || s[0] == head.get_output_partial_shape(0)[0];
        if (!batch_fits || !std::all_of(s.begin() + 2, s.end(), [](const Dimension& d) { return d == 1; }))
            continue;
        Fusion fusion;
        fusion.nodes = {head.shared_from_this(), conv->shared_from_this()};
        std::vector<float> bias;
        const Epilogue epilogue = follow_chain(*conv, 1, fusion.nodes, bias);
        add_convolution_chain(*conv, residual_add, epilogue, bias, fusion, scale);
        if (!fusion.kernel)
            return std::nullopt;
        return fusion;
    }
    return std::nullopt;
}

// The fusion that starts at `head`, if any; a convolution's takes a residual Add where `residual`.
std::optional<Fusion> fusion_at(Node& head, bool residual_add) {
    if (is_type<op::v6::MVN>(&head))
        return normalization_at(head);
    if (is_type<op::v1::Add>(&head))
        return add_relu_at(head);
    if (is_type<op::v1::ReduceMean>(&head))
        return written_out_layer_norm_at(head);
    if (is_type<op::v1::Multiply>(&head)) {
        if (auto fusion = rms_norm_at(head))
            return fusion;
        if (auto fusion = excited_convolution_at(head, residual_add))
            return fusion;
        return scale_shift_at(head);
    }
    const bool product = is_type<op::v0::MatMul>(&head);
    const bool convolution = is_type<op::v1::Convolution>(&head) || is_type<op::v1::GroupConvolution>(&head);
    if (!(product || convolution) || head.get_output_size() != 1)
        return std::nullopt;
    // A product's leading axes may be dynamic, a convolution's shapes are static but the batch
    // (or its image sizes are open, a step of their own).
    if (convolution && !f32_static_but_batch(head.output(0)))
        return open_image_convolution_at(head);
    if (auto pair = convolution_pair_at(head, residual_add))
        return pair;
    if (product && !f32_static_last_axis(head.output(0), 1))
        return std::nullopt;
    Fusion fusion;
    fusion.nodes.push_back(head.shared_from_this());
    const PartialShape& partial = head.get_output_partial_shape(0);
    if (partial.size() < (product ? 1u : 3u))
        return std::nullopt;
    std::vector<float> bias;
    Epilogue epilogue = follow_chain(head, product ? partial.size() - 1 : 1, fusion.nodes, bias);
    if (product) {
        std::optional<Output<Node>> residual;
        const size_t chain_end = fusion.nodes.size();  // then the Reshape (if any), the Add, the activation
        if (residual_add && epilogue.activation == Activation::none)
            residual = residual_after(*fusion.nodes.back(), epilogue, fusion.nodes, true);
        const auto* reshape = residual ? as_type<op::v1::Reshape>(fusion.nodes[chain_end].get()) : nullptr;
        const Node* add = residual ? fusion.nodes[chain_end + (reshape ? 1 : 0)].get() : nullptr;
        const size_t residual_port = add && add->input_value(1) == *residual ? 1 : 0;
        fusion.kernel = product_kernel(static_cast<const op::v0::MatMul&>(head), bias, epilogue, partial, add,
                                       residual_port, reshape);
        fusion.inputs = {head.input_value(0)};
        if (residual)
            fusion.inputs.push_back(*residual);
        if (reshape)
            fusion.inputs.push_back(reshape->input_value(1));
    } else {
        add_convolution_chain(head, residual_add, epilogue, bias, fusion);
    }
    if (!fusion.kernel)
        return std::nullopt;
    return fusion;
}

}  // namespace

std::vector<Fusion> find_fusions(const NodeVector& ops) {
    std::vector<Fusion> fusions;
    // A node joins one fusion at most: the Add and Relu after a convolution are its epilogue,
    // not a fusion of their own.
    std::unordered_set<const Node*> taken;
    for (const auto& node : ops) {
        if (taken.count(node.get()))
            continue;
        auto fusion = fusion_at(*node, true);
        // Both branches of a residual connection may end in convolutions: the Add joins the first.
        const auto joined = [&](const Fusion& f) {
            return std::any_of(f.nodes.begin(), f.nodes.end(), [&](const auto& n) { return taken.count(n.get()) > 0; });
        };
        if (fusion && joined(*fusion))
            fusion = fusion_at(*node, false);
        if (fusion) {
            for (const auto& member : fusion->nodes)
                taken.insert(member.get());
            fusions.push_back(std::move(*fusion));
        }
    }
    return fusions;
}

}  // namespace qx::cpu::plan
