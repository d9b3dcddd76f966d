// Quantized convolutions as one int8 step. The steps read the quantized form declared in
// quorvix/op/util/quantization.hpp, whoever wrote it: a front end's quantize and dequantize,
// offline compression's decompression of constant weights (integers less a whole zero point,
// within s8, serve as filters), or a FakeQuantize that is an exact u8 quantize and dequantize
// (its result becomes the step's bytes dequantized).
//
// Where u8 data and constant s8 filters (a scale per output channel) are dequantized
// into a Convolution or GroupConvolution, optionally followed by a per-channel bias Add and a
// Relu, and the result is quantized to u8 or s8 with scalar scale and zero point, the whole chain
// becomes a QuantizedConvolution reading the u8 data: integer sums, the bias rounded into the
// sums' units (x scale x filter scale), one requantization. It runs before constants are folded,
// while the filters still show as bytes.
//
// The sum of two such dequantized u8 values of one shape (a residual connection), optionally
// through a Relu, quantized again, becomes a QuantizedAdd: the same f32 arithmetic in one pass
// over the bytes. Their product, of u8 or s8 values and result of one type, becomes a QuantizedMul
// computing the fused form that onnxruntime computes (see add_int8.hpp).
//
// Max pooling between a DequantizeLinear of u8 data and a QuantizeLinear becomes a
// QuantizedMaxPool: the maximum of the bytes, requantized by a table of the f32 reading's results.
// Max pooling of the u8 bytes themselves becomes one too, by the table of identity.
//
// The classifier head: global average pooling (a ReduceMean over both spatial axes) of u8 data
// becomes a depthwise QuantizedConvolution by filters of ones over the whole plane (its scale
// divided by the plane's size); a Reshape between a DequantizeLinear and a QuantizeLinear of the
// same scale and zero point (a Flatten) becomes the Reshape of the bytes, Q(DQ(v)) being v; and a
// MatMul of u8 rows by constant s8 weights, with its bias Add, becomes a QuantizedConvolution of
// 1x1 windows, a row a position.
//
// The int8 steps trade their bytes channels last: a Transpose turns a value entering them (f32
// data quantized there is quantized into that layout in one step), one turns it back where it
// leaves (read by anything else), and between two int8 steps the bytes pass as they are. A
// QuantizedAdd (or QuantizedMul) is element-wise: it takes the layout its inputs come in.
#include <algorithm>
#include <cmath>
#include <optional>

#include "pipeline.hpp"
#include "../plan/kernel.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/kernels/add_int8.hpp"
#include "quorvix/kernels/conv_int8.hpp"
#include "quorvix/kernels/pool_int8.hpp"
#include "quorvix/kernels/quantize_int8.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/clamp.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/convolution.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/group_conv.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/max_pool.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/reduce_mean.hpp"
#include "quorvix/op/relu.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/round.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/transpose.hpp"
#include "quorvix/op/util/quantization.hpp"
#include "quorvix/op/util/window_geometry.hpp"
#include "quorvix/pass/move_transposes.hpp"

namespace qx::cpu::passes {

namespace {

// An int8 step of one input: u8 data in, u8 or s8 results out, both channels last, of the static
// shapes it was made for. Its state (prepared filters, tables) is shared by its clones; `Step`
// gives `run(bytes, out)`.
template <class Step, class StateType>
class ByteStep : public op::Op {
public:
    using State = StateType;

    ByteStep(const Output<Node>& x, std::shared_ptr<const State> state, element::Type type, Shape shape)
        : Op({x}), m_state(std::move(state)), m_type(type), m_shape(std::move(shape)) {}

    void validate_and_infer_types() override { set_output_type(0, m_type, m_shape); }
    bool visit_attributes(AttributeVisitor&) override { return true; }
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override {
        return std::make_shared<Step>(inputs.at(0), m_state, m_type, m_shape);
    }
    bool has_evaluate() const override { return true; }
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override {
        if (inputs.size() != 1 || inputs[0].get_element_type() != element::u8 ||
            shape_size(inputs[0].get_shape()) != shape_size(get_input_shape(0)))
            return false;
        prepare_output(outputs.at(0), m_type, m_shape);
        static_cast<const Step*>(this)->run(static_cast<const uint8_t*>(inputs[0].data()), outputs[0].data());
        return true;
    }

protected:
    std::shared_ptr<const State> m_state;

private:
    element::Type m_type;
    Shape m_shape;
};

// out (cols x rows) = in (rows x cols) transposed.
void transpose_bytes(const int8_t* in, size_t rows, size_t cols, int8_t* out) {
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c)
            out[c * rows + r] = in[r * cols + c];
}

// The s8 constant whose bytes a step's filters are, in their order or (a MatMul's K x N weights)
// transposed; expired where the filters are no constant's bytes, or once nobody holds them.
struct FilterSource {
    std::weak_ptr<AlignedBuffer> bytes;
    bool transposed = false;
};

struct ConvState {
    kernels::int8::PreparedConv conv;
    kernels::int8::Requantize requantize;
    FilterSource source;

    // The source constant's bytes, from the prepared filters.
    void restore_source(int8_t* bytes) const {
        if (!source.transposed)
            return conv.unpack(bytes);
        const size_t K = conv.geometry().in_channels, N = conv.geometry().out_channels;
        std::vector<int8_t> filters(N * K);
        conv.unpack(filters.data());
        transpose_bytes(filters.data(), N, K, bytes);
    }
};

// The int8 convolution step. It holds its filters in the prepared form alone: the plan lets the
// source constant's bytes go where nothing else reads them (plan/released_constants.hpp).
class QuantizedConvolution : public ByteStep<QuantizedConvolution, ConvState>, public plan::HoldsConstants {
public:
    QX_OP("QuantizedConvolution", "cpu");

    QuantizedConvolution(const Output<Node>& x, std::shared_ptr<const State> state, element::Type type, Shape shape)
        : ByteStep(x, std::move(state), type, std::move(shape)) {
        constructor_validate_and_infer_types();
    }
    void run(const uint8_t* x, void* out) const { m_state->conv.run(x, out, m_state->requantize); }

    std::vector<plan::HeldConstant> held_constants() const override {
        const auto bytes = m_state->source.bytes.lock();
        if (!bytes)
            return {};
        return {{nullptr, [state = m_state](void* out) { state->restore_source(static_cast<int8_t*>(out)); }, {},
                 bytes.get()}};
    }
};

struct MaxPoolState {
    reference::ConvGeometry geometry;
    kernels::int8::ByteTable table;
};

// The int8 max pooling step.
class QuantizedMaxPool : public ByteStep<QuantizedMaxPool, MaxPoolState> {
public:
    QX_OP("QuantizedMaxPool", "cpu");

    QuantizedMaxPool(const Output<Node>& x, std::shared_ptr<const State> state, element::Type type, Shape shape)
        : ByteStep(x, std::move(state), type, std::move(shape)) {
        constructor_validate_and_infer_types();
    }
    void run(const uint8_t* x, void* out) const {
        kernels::int8::max_pool(x, m_state->geometry, m_state->table, out);
    }
};

// The int8 residual step: two u8 tensors of one static shape in, u8 or s8 out (for a product s8
// in as well).
class QuantizedAdd : public op::Op {
public:
    QX_OP("QuantizedAdd", "cpu");

    QuantizedAdd(const Output<Node>& a, const Output<Node>& b, const kernels::int8::AddRequantize& q,
                 element::Type type)
        : Op({a, b}), m_q(q), m_type(type) {
        constructor_validate_and_infer_types();
    }

    void validate_and_infer_types() override { set_output_type(0, m_type, get_input_partial_shape(0)); }
    bool visit_attributes(AttributeVisitor&) override { return true; }
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override {
        return std::make_shared<QuantizedAdd>(inputs.at(0), inputs.at(1), m_q, m_type);
    }
    bool has_evaluate() const override { return true; }
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override {
        const auto bytes = m_q.product ? m_type : element::u8;
        if (inputs.size() != 2 || inputs[0].get_shape() != inputs[1].get_shape() ||
            inputs[0].get_element_type() != bytes || inputs[1].get_element_type() != bytes)
            return false;
        prepare_output(outputs.at(0), m_type, inputs[0].get_shape());
        kernels::int8::add_requantize(static_cast<const uint8_t*>(inputs[0].data()),
                                      static_cast<const uint8_t*>(inputs[1].data()), shape_size(inputs[0].get_shape()),
                                      m_q, outputs[0].data());
        return true;
    }

protected:
    kernels::int8::AddRequantize m_q;
    element::Type m_type;
};

// The same step multiplying (m_q.product), named for what it computes.
class QuantizedMul : public QuantizedAdd {
public:
    QX_OP("QuantizedMul", "cpu", QuantizedAdd);
    using QuantizedAdd::QuantizedAdd;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override {
        return std::make_shared<QuantizedMul>(inputs.at(0), inputs.at(1), m_q, m_type);
    }
};

// The entry of the int8 steps: f32 data channels first (4 axes) quantized into bytes channels last.
class QuantizeChannelsLast : public op::Op {
public:
    QX_OP("QuantizeChannelsLast", "cpu");

    QuantizeChannelsLast(const Output<Node>& x, const kernels::int8::Quantize& q, element::Type type)
        : Op({x}), m_q(q), m_type(type) {
        constructor_validate_and_infer_types();
    }

    void validate_and_infer_types() override {
        const auto& x = get_input_partial_shape(0);
        set_output_type(0, m_type, x.rank().is_static() && x.size() == 4 ? PartialShape{x[0], x[2], x[3], x[1]} : x);
    }
    bool visit_attributes(AttributeVisitor&) override { return true; }
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override {
        return std::make_shared<QuantizeChannelsLast>(inputs.at(0), m_q, m_type);
    }
    bool has_evaluate() const override { return true; }
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override {
        if (inputs.size() != 1 || inputs[0].get_element_type() != element::f32 || inputs[0].get_shape().size() != 4)
            return false;
        const auto& x = inputs[0].get_shape();
        prepare_output(outputs.at(0), m_type, Shape{x[0], x[2], x[3], x[1]});
        kernels::int8::quantize_channels_last(static_cast<const float*>(inputs[0].data()), x[0], x[1], x[2] * x[3], m_q,
                                              outputs[0].data());
        return true;
    }

private:
    kernels::int8::Quantize m_q;
    element::Type m_type;
};

bool is_int8_step(const Node* node) {
    return is_type<QuantizedConvolution>(node) || is_type<QuantizedAdd>(node) || is_type<QuantizedMul>(node) ||
           is_type<QuantizedMaxPool>(node);
}

std::shared_ptr<Node> transposed(const Output<Node>& value, std::vector<int64_t> order) {
    return std::make_shared<op::v1::Transpose>(value, op::v0::Constant::create(element::i64, Shape{4}, order));
}

// The Transpose that turns an int8 step's bytes back to channels first (for a 1x1 plane, the
// same bytes in either layout, a Reshape to 4 axes), or null.
const Node* turned_back(const Output<Node>& value) {
    const auto* node = value.get_node();
    const bool turns = is_type<op::v1::Transpose>(node) ||
                       (is_type<op::v1::Reshape>(node) && node->get_output_partial_shape(0).rank().get_length() == 4);
    return turns && is_int8_step(node->get_input_node_ptr(0)) ? node : nullptr;
}

Output<Node> f32_scalar(float value) {
    return op::v0::Constant::create(element::f32, Shape{}, {value});
}

Output<Node> u8_scalar(int32_t value) {
    return op::v0::Constant::create(element::u8, Shape{}, {value});
}

Shape channels_last(const Shape& shape) {
    return {shape[0], shape[2], shape[3], shape[1]};
}

std::optional<std::vector<float>> floats_of(const Output<Node>& value) {
    if (!value.get_node())
        return std::nullopt;
    const auto constant = util::get_constant_from_source(value);
    if (!constant || !constant->get_element_type().is_real())
        return std::nullopt;
    return constant->cast_vector<float>();
}

// A zero point's whole values and their shape (none for an absent one), or none.
std::optional<std::pair<std::vector<int32_t>, Shape>> zeros_of(const Output<Node>& value) {
    if (!value.get_node())
        return std::make_pair(std::vector<int32_t>{}, Shape{});
    const auto constant = util::get_constant_from_source(value);
    if (!constant)
        return std::nullopt;
    std::vector<int32_t> zeros;
    for (const double zero : constant->cast_vector<double>()) {
        if (zero != std::nearbyint(zero) || std::abs(zero) > 65536)
            return std::nullopt;
        zeros.push_back(static_cast<int32_t>(zero));
    }
    return std::make_pair(std::move(zeros), constant->get_shape());
}

struct Dequantized {
    Output<Node> quantized;  // the integers
    std::vector<float> scale;
    Shape scale_shape;          // as it broadcasts against the integers
    std::vector<int32_t> zero;  // empty for zero
    Shape zero_shape;
};

// The integers a FakeQuantize's result dequantizes: its data quantized by its scale and zero point.
std::optional<op::quantization::Dequantize> fake_quantized(const Output<Node>& value) {
    const auto q = op::quantization::match_fake_quantize(*value.get_node());
    if (!q)
        return std::nullopt;
    return op::quantization::Dequantize{op::quantization::make_quantize(q->value, q->scale, q->zero_point, q->type),
                                        q->zero_point, q->scale};
}

std::optional<Dequantized> dequantized(const Output<Node>& value);

// A Transpose of dequantized integers as the dequantize of the integers transposed: a
// channels-last front end turns the values it dequantizes to the convolution's axes.
std::optional<Dequantized> transposed_dequantize(const Node& transpose) {
    const auto order = pass::transpose_order(transpose);
    auto d = order.empty() ? std::nullopt : dequantized(transpose.input_value(0));
    if (!d)
        return std::nullopt;
    const auto scale_shape = pass::transposed_operand_shape(d->scale_shape, order);
    const auto zero_shape = pass::transposed_operand_shape(d->zero_shape, order);
    if (!scale_shape || !zero_shape)
        return std::nullopt;
    d->quantized = pass::transpose_by(d->quantized, order);
    d->scale_shape = *scale_shape;
    d->zero_shape = *zero_shape;
    return d;
}

// The dequantized integers that give `value` (or that a FakeQuantize stands for, or that a
// Transpose turns), with constant scale and whole zero points; or none.
std::optional<Dequantized> dequantized(const Output<Node>& value) {
    if (is_type<op::v1::Transpose>(value.get_node()))
        return transposed_dequantize(*value.get_node());
    auto d = op::quantization::match_dequantize(value);
    if (!d)
        d = fake_quantized(value);
    const auto type = d ? d->quantized.get_element_type() : element::dynamic;
    if (type != element::u8 && type != element::i8)
        return std::nullopt;
    auto scale = floats_of(d->scale);
    auto zeros = zeros_of(d->zero_point);
    if (!scale || !zeros || d->scale.get_partial_shape().is_dynamic())
        return std::nullopt;
    return Dequantized{d->quantized, std::move(*scale), d->scale.get_shape(), std::move(zeros->first),
                       std::move(zeros->second)};
}

struct Quantized {
    Output<Node> value;  // the f32 value quantized
    float scale;
    int32_t zero;
    element::Type type;
    bool fake;  // a FakeQuantize, whose result is the value dequantized again
};

// A quantize of f32 to u8 or s8 with one scale and zero point: the declared form, or a
// FakeQuantize that is one together with its dequantize.
std::optional<Quantized> quantized(const Node& node) {
    auto q = op::quantization::match_quantize(node);
    const bool fake = !q;
    if (fake)
        q = op::quantization::match_fake_quantize(node);
    if (!q || (q->type != element::u8 && q->type != element::i8) || q->value.get_element_type() != element::f32)
        return std::nullopt;
    const auto scale = floats_of(q->scale);
    const auto zeros = zeros_of(q->zero_point);
    if (!scale || scale->size() != 1 || !zeros || zeros->first.size() > 1)
        return std::nullopt;
    return Quantized{q->value, (*scale)[0], zeros->first.empty() ? 0 : zeros->first[0], q->type, fake};
}

// Whether `shape` (leading ones aside) is `trailing`: a per-channel constant broadcasting along the
// axis `trailing` starts with.
bool shaped_as(Shape shape, const Shape& trailing) {
    while (shape.size() > trailing.size() && shape.front() == 1)
        shape.erase(shape.begin());
    return shape == trailing;
}

// Per-channel values along an axis with `after` axes behind it: {channels, 1, ..., 1}.
Shape along(size_t channels, size_t after) {
    Shape shape(after + 1, 1);
    shape[0] = channels;
    return shape;
}

// `value` (4 axes, channels first) channels last: the bytes an int8 step wrote; f32 data
// quantized into them in one step; else turned.
Output<Node> channels_last(const Output<Node>& value) {
    if (const auto* back = turned_back(value))
        return back->input_value(0);
    // Bytes a Transpose turned (those of channels-last data turned channels first): one turn.
    if (const auto order = pass::transpose_order(*value.get_node()); !order.empty()) {
        const auto source = value.get_node()->input_value(0);
        const auto turn = pass::composed_order(order, {0, 2, 3, 1});
        return pass::is_identity_order(turn) ? source : transposed(source, turn);
    }
    const auto q = quantized(*value.get_node());
    if (q && !q->fake && q->value.get_partial_shape().is_static() && q->value.get_shape().size() == 4)
        return std::make_shared<QuantizeChannelsLast>(
            q->value, kernels::int8::Quantize{q->scale, q->zero, value.get_element_type() == element::i8},
            value.get_element_type());
    return transposed(value, {0, 2, 3, 1});
}

// The per-channel constant a bias Add adds to a value of `channels` channels along the axis
// with `after` axes behind it.
std::optional<std::vector<float>> bias_of(const op::v1::Add& add, size_t channels, size_t after) {
    const auto& shape = add.get_input_partial_shape(1);
    if (shape.is_dynamic() || !shaped_as(shape.to_shape(), along(channels, after)))
        return std::nullopt;
    return floats_of(add.input_value(1));
}

// Constant weights as s8 filters of zero point 0: integers less their zero point, each within s8,
// with one scale and zero point for all or one per output channel along the axis with `after`
// axes behind it.
struct Weights {
    std::vector<int8_t> filters;
    std::vector<float> scale;
    std::shared_ptr<AlignedBuffer> bytes;  // the constant's, where the filters are its s8 bytes
};

std::optional<Weights> weights_of(const Output<Node>& value, size_t channels, size_t after) {
    const auto w = dequantized(value);
    const auto bytes = w ? util::get_constant_from_source(w->quantized) : nullptr;
    if (!bytes)
        return std::nullopt;
    const auto per_channel = [&](const Shape& shape, size_t count) {
        return count == 1 || (count == channels && shaped_as(shape, along(channels, after)));
    };
    if (!per_channel(w->scale_shape, w->scale.size()) || !(w->zero.empty() || per_channel(w->zero_shape, w->zero.size())))
        return std::nullopt;
    const auto& shape = bytes->get_shape();
    const size_t inner = shape_size(Shape(shape.end() - std::ptrdiff_t(after), shape.end()));
    const auto values = bytes->cast_vector<int32_t>();
    Weights weights{std::vector<int8_t>(values.size()), w->scale, nullptr};
    for (size_t i = 0; i < values.size(); ++i) {
        const int32_t zero = w->zero.empty() ? 0 : w->zero[w->zero.size() == 1 ? 0 : i / inner % channels];
        const int32_t filter = values[i] - zero;
        if (filter < -128 || filter > 127)
            return std::nullopt;
        weights.filters[i] = static_cast<int8_t>(filter);
    }
    const auto constant = as_type_ptr<op::v0::Constant>(w->quantized.get_node_shared_ptr());
    if (constant && constant->get_element_type() == element::i8 &&
        std::all_of(w->zero.begin(), w->zero.end(), [](int32_t zero) { return zero == 0; }))
        weights.bytes = constant->get_buffer();
    return weights;
}

// u8 data of one scale and zero point; or none.
std::optional<Dequantized> data_of(const Output<Node>& value, const element::Type& type = element::u8) {
    auto x = dequantized(value);
    if (!x || x->quantized.get_element_type() != type || x->scale.size() != 1 || x->zero.size() > 1)
        return std::nullopt;
    return x;
}

// What follows an int8 product before its requantization: an optional bias Add, then an
// optional Relu.
struct Tail {
    Output<Node> product;
    std::shared_ptr<op::v1::Add> bias_add;
    bool relu = false;
};

Tail tail_of(const Quantized& q) {
    Tail t{q.value, nullptr, false};
    if (is_type<op::v0::Relu>(t.product.get_node())) {
        t.relu = true;
        t.product = t.product.get_node()->input_value(0);
    }
    t.bias_add = as_type_ptr<op::v1::Add>(t.product.get_node_shared_ptr());
    if (t.bias_add)
        t.product = t.bias_add->input_value(0);
    return t;
}

// The requantization of a product of x by w over `channels` output channels, the bias (if any)
// rounded into the sums' units; or none where it does not fit them.
std::optional<kernels::int8::Requantize> requantize_of(const Dequantized& x, const Weights& w, const Tail& t,
                                                       size_t channels, size_t after, const Quantized& q,
                                                       const element::Type& type) {
    const std::optional<std::vector<float>> bias =
        t.bias_add ? bias_of(*t.bias_add, channels, after) : std::optional<std::vector<float>>(std::vector<float>{});
    if (!bias)
        return std::nullopt;
    kernels::int8::Requantize r;
    r.x_zero = x.zero.empty() ? 0 : x.zero[0];
    r.y_zero = q.zero;
    r.y_signed = type == element::i8;
    r.relu = t.relu;
    for (size_t c = 0; c < channels; ++c) {
        const float unit = x.scale[0] * w.scale[w.scale.size() == 1 ? 0 : c];
        r.scale.push_back(unit / q.scale);
        if (bias->empty())
            continue;
        const double units = std::nearbyint(double((*bias)[c]) / unit);
        if (!std::isfinite(units) || std::abs(units) > 1e9)
            return std::nullopt;
        r.bias.push_back(static_cast<int32_t>(units));
    }
    return r;
}

std::shared_ptr<QuantizedConvolution> conv_step(const Output<Node>& x, const int8_t* filters,
                                                const reference::ConvGeometry& g, kernels::int8::Requantize r,
                                                const element::Type& type, Shape shape, FilterSource source = {}) {
    auto state = std::make_shared<QuantizedConvolution::State>(
        QuantizedConvolution::State{kernels::int8::PreparedConv(filters, g), std::move(r), std::move(source)});
    return std::make_shared<QuantizedConvolution>(x, std::move(state), type, std::move(shape));
}

reference::ConvGeometry geometry_of(const op::util::ConvolutionBase& conv, size_t groups) {
    const auto in = conv.get_input_shape(0), out = conv.get_output_shape(0), filter = conv.get_input_shape(1);
    auto g = op::window::conv_geometry(in, out, Shape(filter.end() - 2, filter.end()), conv.get_strides(),
                                       conv.get_dilations(), conv.get_pads_begin());
    g.groups = groups;
    g.in_channels = in[1] / groups;
    g.out_channels = out[1] / groups;
    return g;
}

// The convolution of u8 data by s8 filters of zero point 0 that `q.value` computes, with its
// optional bias and relu, requantized by `q`; or null.
std::shared_ptr<Node> int8_step(const Quantized& q, const element::Type& type) {
    const Tail t = tail_of(q);
    const auto node = t.product.get_node_shared_ptr();
    const auto conv = std::dynamic_pointer_cast<op::util::ConvolutionBase>(node);
    const bool grouped = is_type<op::v1::GroupConvolution>(node);
    if (!conv || !(grouped || is_type<op::v1::Convolution>(node)) || node->is_dynamic() ||
        node->get_input_shape(0).size() != 4)
        return nullptr;
    const auto x = data_of(conv->input_value(0));
    Output<Node> filters = conv->input_value(1);
    if (grouped && is_type<op::v1::Reshape>(filters.get_node()))
        filters = filters.get_node()->input_value(0);
    const size_t channels = conv->get_output_shape(0)[1];
    const auto w = weights_of(filters, channels, filters.get_shape().size() - 1);
    if (!x || !w)
        return nullptr;
    const auto r = requantize_of(*x, *w, t, channels, 2, q, type);
    if (!r)
        return nullptr;
    const size_t groups = grouped ? conv->get_input_shape(1)[0] : 1;
    return transposed(conv_step(channels_last(x->quantized), w->filters.data(), geometry_of(*conv, groups),
                                *r, type, channels_last(conv->get_output_shape(0)), {w->bytes}),
                      {0, 3, 1, 2});
}

// The product of u8 rows (the last axis) by constant s8 weights (K x N, or N x K transposed),
// with its optional bias and relu, requantized by `q`: a convolution of 1x1 windows, a row a
// position; or null.
std::shared_ptr<Node> int8_matmul(const Quantized& q, const element::Type& type) {
    const Tail t = tail_of(q);
    const auto matmul = as_type_ptr<op::v0::MatMul>(t.product.get_node_shared_ptr());
    if (!matmul || matmul->is_dynamic() || matmul->get_transpose_a() || matmul->get_input_shape(0).size() < 2 ||
        matmul->get_input_shape(1).size() != 2)
        return nullptr;
    const bool transposed_b = matmul->get_transpose_b();
    const auto weights = matmul->get_input_shape(1);
    const size_t K = weights[transposed_b ? 1 : 0], N = weights[transposed_b ? 0 : 1];
    const auto x = data_of(matmul->input_value(0));
    const auto w = weights_of(matmul->input_value(1), N, transposed_b ? 1 : 0);
    if (!x || !w)
        return nullptr;
    const auto r = requantize_of(*x, *w, t, N, 0, q, type);
    if (!r)
        return nullptr;
    // The filters of the convolution: one row of K values per output column.
    std::vector<int8_t> filters = w->filters;
    if (!transposed_b)
        transpose_bytes(w->filters.data(), K, N, filters.data());
    // Rows as a batch of single positions.
    const size_t rows = shape_size(matmul->get_input_shape(0)) / K;
    auto g = op::window::conv_geometry(Shape{rows, K}, Shape{rows, N}, Shape{}, Strides{}, Strides{}, CoordinateDiff{});
    g.in_channels = K;
    g.out_channels = N;
    return conv_step(x->quantized, filters.data(), g, *r, type, matmul->get_output_shape(0),
                     {w->bytes, !transposed_b});
}

// The mean over both spatial axes of dequantized u8 data, requantized by `q`: a depthwise
// convolution by ones over the whole plane, its scale divided by the plane's size; or null.
std::shared_ptr<Node> int8_global_pool(const Quantized& q, const element::Type& type) {
    const auto mean = as_type_ptr<op::v1::ReduceMean>(q.value.get_node_shared_ptr());
    if (!mean || mean->is_dynamic() || mean->get_input_shape(0).size() != 4 || !mean->reduction_axes_constant() ||
        mean->get_reduction_axes() != AxisSet{2, 3})
        return nullptr;
    const auto x = data_of(mean->input_value(0));
    if (!x)
        return nullptr;
    const auto in = mean->get_input_shape(0);
    auto g = op::window::conv_geometry(in, Shape{in[0], in[1], 1, 1}, Shape{in[2], in[3]}, Strides{1, 1}, Strides{1, 1},
                                       CoordinateDiff{0, 0});
    g.groups = in[1];
    kernels::int8::Requantize r;
    r.scale = {float(double(x->scale[0]) / (double(in[2] * in[3]) * q.scale))};
    r.x_zero = x->zero.empty() ? 0 : x->zero[0];
    r.y_zero = q.zero;
    r.y_signed = type == element::i8;
    const std::vector<int8_t> ones(in[1] * in[2] * in[3], 1);
    const auto step = conv_step(channels_last(x->quantized), ones.data(), g, std::move(r), type, {in[0], 1, 1, in[1]});
    // A plane of one position holds the same bytes channels last and first: a Reshape turns it.
    std::vector<int64_t> shape{int64_t(in[0]), int64_t(in[1])};
    if (mean->get_keep_dims())
        shape.insert(shape.end(), {1, 1});
    return std::make_shared<op::v1::Reshape>(
        step, op::v0::Constant::create(element::i64, Shape{shape.size()}, shape), false);
}

// A Reshape of dequantized bytes quantized again by the same scale and zero point: the Reshape
// of the bytes, since Q(DQ(v)) is v for a normal scale; or null.
std::shared_ptr<Node> int8_reshape(const Quantized& q, const element::Type& type) {
    const auto reshape = as_type_ptr<op::v1::Reshape>(q.value.get_node_shared_ptr());
    const auto x = reshape ? dequantized(reshape->input_value(0)) : std::nullopt;
    if (!x || x->quantized.get_element_type() != type || x->scale.size() != 1 || x->zero.size() > 1 ||
        x->scale[0] != q.scale || !std::isnormal(q.scale) || (x->zero.empty() ? 0 : x->zero[0]) != q.zero)
        return nullptr;
    return reshape->clone_with_new_inputs({x->quantized, reshape->input_value(1)});
}

// The sum of two dequantized u8 values of one static shape, requantized by `q`, or the product of
// two of the result's type without a relu (the forms onnxruntime fuses); or null.
std::shared_ptr<Node> int8_add(const Quantized& q, const element::Type& type) {
    Output<Node> value = q.value;
    const bool relu = is_type<op::v0::Relu>(value.get_node());
    if (relu)
        value = value.get_node()->input_value(0);
    const auto add = value.get_node_shared_ptr();
    kernels::int8::AddRequantize r;
    r.product = is_type<op::v1::Multiply>(add.get());
    if ((!r.product && !is_type<op::v1::Add>(add.get())) || (r.product && relu) || add->is_dynamic() ||
        add->get_input_shape(0) != add->get_input_shape(1))
        return nullptr;
    Output<Node> bytes[2];
    kernels::int8::Dequantize* sides[2] = {&r.a, &r.b};
    for (size_t i = 0; i < 2; ++i) {
        const auto d = data_of(add->input_value(i), r.product ? type : element::u8);
        if (!d)
            return nullptr;
        bytes[i] = d->quantized;
        *sides[i] = {d->scale[0], d->zero.empty() ? 0.0f : float(d->zero[0])};
    }
    r.y_scale = q.scale;
    r.y_zero = float(q.zero);
    r.y_signed = type == element::i8;
    r.relu = relu;
    const auto step = [&](const Output<Node>& a, const Output<Node>& b) -> std::shared_ptr<Node> {
        if (r.product)
            return std::make_shared<QuantizedMul>(a, b, r, type);
        return std::make_shared<QuantizedAdd>(a, b, r, type);
    };
    if (add->get_input_shape(0).size() != 4 || (!turned_back(bytes[0]) && !turned_back(bytes[1])))
        return step(bytes[0], bytes[1]);
    return transposed(step(channels_last(bytes[0]), channels_last(bytes[1])), {0, 3, 1, 2});
}

// The geometry of a 2-D max pooling (its indices unused) whose every window reads data; or none.
std::optional<reference::ConvGeometry> max_pool_geometry(const std::shared_ptr<Node>& node) {
    const auto pool = std::dynamic_pointer_cast<op::util::MaxPoolBase>(node);
    if (!pool || node->is_dynamic() || node->get_input_shape(0).size() != 4 ||
        pool->get_auto_pad() != op::PadType::EXPLICIT || pool->get_kernel().size() != 2)
        return std::nullopt;
    if (node->get_output_size() > 1 && !node->output(1).get_target_inputs().empty())
        return std::nullopt;
    if (const auto v8 = as_type_ptr<op::v8::MaxPool>(node))
        for (const auto d : v8->get_dilations())
            if (d != 1)
                return std::nullopt;
    const auto& pads = pool->get_pads_begin();
    auto g = op::window::conv_geometry(node->get_input_shape(0), node->get_output_shape(0), pool->get_kernel(),
                                       pool->get_strides(), Strides{1, 1}, CoordinateDiff(pads.begin(), pads.end()));
    g.in_channels = g.out_channels = node->get_input_shape(0)[1];
    for (size_t axis = 1; axis < 3; ++axis) {
        // Each window reads data: the first reaches past the padding, the last starts inside.
        const int64_t last = int64_t((g.out[axis] - 1) * g.stride[axis]) - g.pad_begin[axis];
        if (g.pad_begin[axis] >= int64_t(g.kernel[axis]) || last >= int64_t(g.in[axis]))
            return std::nullopt;
    }
    return g;
}

std::shared_ptr<Node> max_pool_step(const Output<Node>& bytes, const reference::ConvGeometry& g,
                                    const kernels::int8::ByteTable& table, const element::Type& type) {
    auto state = std::make_shared<QuantizedMaxPool::State>(QuantizedMaxPool::State{g, table});
    const Shape out{g.batch, g.out[1], g.out[2], g.out_channels};
    return transposed(std::make_shared<QuantizedMaxPool>(channels_last(bytes), std::move(state), type, out),
                      {0, 3, 1, 2});
}

// Max pooling of one dequantized u8 value (a positive scale), requantized by `q`; or null.
std::shared_ptr<Node> int8_max_pool(const Quantized& q, const element::Type& type) {
    const auto node = q.value.get_node_shared_ptr();
    const auto g = q.value.get_index() == 0 ? max_pool_geometry(node) : std::nullopt;
    const auto x = g ? data_of(node->input_value(0)) : std::nullopt;
    if (!x || !(x->scale[0] > 0))
        return nullptr;
    const kernels::int8::Dequantize from{x->scale[0], x->zero.empty() ? 0.0f : float(x->zero[0])};
    return max_pool_step(x->quantized, *g, kernels::int8::requantize_table(from, q.scale, q.zero, type == element::i8),
                         type);
}

// Max pooling of u8 bytes themselves (a quantized model pools the quantized values, keeping their
// scale and zero point): the int8 step by the table of identity; or null.
std::shared_ptr<Node> byte_max_pool(const std::shared_ptr<Node>& node) {
    const auto g = node->get_input_element_type(0) == element::u8 ? max_pool_geometry(node) : std::nullopt;
    if (!g)
        return nullptr;
    return max_pool_step(node->input_value(0), *g, kernels::int8::requantize_table({1.0f, 0.0f}, 1.0f, 0, false),
                         element::u8);
}

}  // namespace

bool FuseQuantizedSteps::finds_steps(const Model& model) {
    for (const auto& node : model.get_ordered_ops())
        if (quantized(*node))
            return true;
    return false;
}

bool FuseQuantizedSteps::run_on_model(const std::shared_ptr<Model>& model) {
    bool changed = false;
    for (const auto& node : model->get_ordered_ops()) {
        std::shared_ptr<Node> step;
        const auto q = quantized(*node);
        if (q) {
            for (const auto fuse : {int8_step, int8_matmul, int8_add, int8_max_pool, int8_global_pool, int8_reshape})
                if (!step)
                    step = fuse(*q, q->type);
        } else if (is_type<op::util::MaxPoolBase>(node.get())) {
            step = byte_max_pool(node);
        }
        if (!step)
            continue;
        // The step (under the Transpose back or Reshape, where there is one) carries the name.
        const bool under = !is_int8_step(step.get()) && is_int8_step(step->get_input_node_ptr(0));
        const auto named = under ? step->get_input_node_shared_ptr(0) : step;
        named->set_friendly_name(node->get_friendly_name());
        if (named != step)
            step->set_friendly_name(node->get_friendly_name() + "/channels_first");
        copy_runtime_info(node, step);
        // A FakeQuantize's result is its bytes dequantized. A max pooling's unused indices go with it.
        const auto result =
            q && q->fake ? op::quantization::make_dequantize(step, f32_scalar(q->scale), u8_scalar(q->zero)) : step;
        node->output(0).replace(result);
        changed = true;
    }
    return changed;
}

}  // namespace qx::cpu::passes
