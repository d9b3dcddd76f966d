// The CPU device's compile-time passes: scale-shift chains (BatchNorm, per-channel Multiply and
// Add) folded into the weights and bias of the convolution or product before them, and Pad nodes
// into a convolution's padding. Each fold is checked against the interpreter running the graph as
// given, under every vector instruction set of this processor; cases a fold could change beyond
// rounding keep their nodes. Transposes and Reshapes that cancel or merge go as well.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>

#include "isa_cap.hpp"
#include "plan_checks.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/batch_norm.hpp"
#include "quorvix/op/broadcast.hpp"
#include "quorvix/op/clamp.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/cos.hpp"
#include "quorvix/op/divide.hpp"
#include "quorvix/op/erf.hpp"
#include "quorvix/op/exp.hpp"
#include "quorvix/op/fused_attention.hpp"
#include "quorvix/op/group_conv.hpp"
#include "quorvix/op/hard_sigmoid.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/maximum.hpp"
#include "quorvix/op/minimum.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/negative.hpp"
#include "quorvix/op/pad.hpp"
#include "quorvix/op/power.hpp"
#include "quorvix/op/reduce_max.hpp"
#include "quorvix/op/reduce_mean.hpp"
#include "quorvix/op/reduce_sum.hpp"
#include "quorvix/op/relu.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/scaled_dot_product_attention.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/sigmoid.hpp"
#include "quorvix/op/slice.hpp"
#include "quorvix/op/sin.hpp"
#include "quorvix/op/softmax.hpp"
#include "quorvix/op/sqrt.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/tanh.hpp"
#include "quorvix/op/transpose.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "test_runtime_util.hpp"

using namespace qx;
using namespace qx::test;
using Status = ProfilingInfo::Status;

namespace {

// Folding reorders roundings: a few units of float rounding of the sums times the scales.
constexpr float fold_tolerance = 1e-4f;

struct Geometry {
    Shape data, filters;
    bool grouped;
    Strides strides, dilations;
    CoordinateDiff pads_begin, pads_end;
    op::PadType auto_pad = op::PadType::EXPLICIT;
};

Output<Node> convolution(const Output<Node>& x, const Geometry& g) {
    if (g.grouped)
        return std::make_shared<op::v1::GroupConvolution>(x, weights(g.filters, 7), g.strides, g.pads_begin,
                                                          g.pads_end, g.dilations, g.auto_pad);
    return std::make_shared<op::v1::Convolution>(x, weights(g.filters, 7), g.strides, g.pads_begin, g.pads_end,
                                                 g.dilations, g.auto_pad);
}

const std::vector<Geometry> geometries = {
    {{1, 3, 9, 9}, {4, 3, 3, 3}, false, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
    {{2, 3, 8, 7}, {5, 3, 3, 2}, false, {2, 1}, {1, 2}, {0, 1}, {1, 0}},
    {{1, 5, 13, 11}, {7, 5, 5, 5}, false, {2, 2}, {2, 2}, {3, 3}, {3, 2}},
    {{1, 16, 7, 7}, {24, 16, 1, 1}, false, {1, 1}, {1, 1}, {0, 0}, {0, 0}},
    {{2, 4, 6, 6}, {2, 3, 2, 3, 3}, true, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
    {{3, 4, 7, 7}, {4, 1, 1, 3, 3}, true, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    {{2, 2, 10}, {3, 2, 3}, false, {1}, {1}, {1}, {1}},
};

// Per-channel values [1, C, 1, ...] (or [C] for a product's last axis) of the given seed, with a
// zero and a negative value among them.
std::shared_ptr<op::v0::Constant> per_channel(size_t channels, size_t rank, bool last_axis, unsigned seed) {
    Shape shape = last_axis ? Shape{channels} : Shape(rank, 1);
    if (!last_axis)
        shape[1] = channels;
    Tensor values = random_f32(shape, seed);
    values.data<float>()[0] = 0.0f;
    values.data<float>()[channels - 1] = -1.5f;
    return std::make_shared<op::v0::Constant>(values);
}

// A power of two, so that a variance of minus it makes a variance term of exactly zero.
constexpr double batch_norm_epsilon = 1.0 / 1024;

// Inference BatchNorm of `x` (channels on axis 1) with signed gammas and variances from `variance`.
Output<Node> batch_norm(const Output<Node>& x, size_t channels, std::vector<float> variance = {}) {
    if (variance.empty())
        for (size_t c = 0; c < channels; ++c)
            variance.push_back(0.05f + 0.3f * static_cast<float>(c));
    const Shape shape{channels};
    auto var = op::v0::Constant::create(element::f32, shape, variance);
    return std::make_shared<op::v5::BatchNormInference>(x, weights(shape, 11), weights(shape, 12), weights(shape, 13),
                                                        var, batch_norm_epsilon);
}

// Scale-shift chains as converters write them after a convolution or product.
enum class Chain { batch_norm, bias_batch_norm_relu, mul_add, add_mul_add_clamp, bias_hard_sigmoid };

Output<Node> chain(const Output<Node>& y, Chain kind, bool last_axis) {
    const size_t rank = y.get_partial_shape().size();
    const size_t channels = y.get_shape()[last_axis ? rank - 1 : 1];
    switch (kind) {
    case Chain::batch_norm:
        return batch_norm(y, channels);
    case Chain::bias_batch_norm_relu:
        return std::make_shared<op::v0::Relu>(
            batch_norm(std::make_shared<op::v1::Add>(y, per_channel(channels, rank, last_axis, 21)), channels));
    case Chain::mul_add:
        return std::make_shared<op::v1::Add>(
            per_channel(channels, rank, last_axis, 23),
            std::make_shared<op::v1::Multiply>(y, per_channel(channels, rank, last_axis, 22)));
    case Chain::add_mul_add_clamp: {
        Output<Node> z = std::make_shared<op::v1::Add>(y, weights({1}, 24));
        z = std::make_shared<op::v1::Multiply>(per_channel(channels, rank, last_axis, 25), z);
        z = std::make_shared<op::v1::Add>(z, per_channel(channels, rank, last_axis, 26));
        return std::make_shared<op::v0::Clamp>(z, -0.5, 0.75);
    }
    case Chain::bias_hard_sigmoid:  // as MobileNetV3's excitation gates are exported
        return std::make_shared<op::v0::HardSigmoid>(
            std::make_shared<op::v1::Add>(y, per_channel(channels, rank, last_axis, 27)),
            op::v0::Constant::create(element::f32, Shape{}, {1.0f / 6}),
            op::v0::Constant::create(element::f32, Shape{}, {0.5f}));
    }
    return y;
}

std::multiset<std::string> runtime_types(const cpu::ExecutionPlan& plan) {
    std::multiset<std::string> types;
    for (const auto& node : plan.get_runtime_model()->get_ordered_ops())
        types.insert(node->get_type_name());
    return types;
}

// Runs `check` under every vector instruction set of this processor.
template <class F>
void on_each_isa(F&& check) {
    for (const auto isa : vector_isas()) {
        SCOPED_TRACE("isa " + std::to_string(static_cast<int>(isa)));
        const IsaCap cap(isa);
        check();
    }
}

}  // namespace

// Every chain after every convolution geometry becomes the convolution with its bias and
// activation: one step, and neither BatchNorm, the scale nor a HardSigmoid (its clamp the
// activation) is left in the runtime model.
TEST(PlanPasses, ScaleShiftFoldsIntoConvolution) {
    for (const Geometry& g : geometries)
        for (Chain kind : {Chain::batch_norm, Chain::bias_batch_norm_relu, Chain::mul_add, Chain::add_mul_add_clamp,
                           Chain::bias_hard_sigmoid}) {
            SCOPED_TRACE("data " + g.data.to_string() + " filters " + g.filters.to_string() + " chain " +
                         std::to_string(static_cast<int>(kind)));
            auto x = named_input(g.data, "x");
            auto model = std::make_shared<Model>(OutputVector{chain(convolution(x, g), kind, false)}, ParameterVector{x});
            const TensorVector inputs{random_f32(g.data, 9)};
            on_each_isa([&] {
                const auto records = check_plan(model, inputs, false, fold_tolerance);
                EXPECT_EQ(types_with(records, Status::EXECUTED).size(), 1u);
            });
            const cpu::ExecutionPlan plan(model->clone(), {});
            const auto types = runtime_types(plan);
            EXPECT_EQ(types.count("BatchNormInference") + types.count("Multiply") + types.count("HardSigmoid"), 0u);
        }
}

// The same chains along the last axis of a product by constant weights (BatchNorm where that is
// axis 1), weights transposed or not.
TEST(PlanPasses, ScaleShiftFoldsIntoProduct) {
    struct Case {
        Shape data;
        bool transpose_b;
        Chain chain;
    };
    const std::vector<Case> cases = {
        {{5, 24}, false, Chain::batch_norm},     {{5, 24}, true, Chain::bias_batch_norm_relu},
        {{2, 3, 24}, false, Chain::mul_add},     {{1, 24}, true, Chain::add_mul_add_clamp},
        {{3, 24}, false, Chain::bias_hard_sigmoid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("data " + c.data.to_string() + " chain " + std::to_string(static_cast<int>(c.chain)));
        auto x = named_input(c.data, "x");
        const Shape w = c.transpose_b ? Shape{40, 24} : Shape{24, 40};
        Output<Node> y = std::make_shared<op::v0::MatMul>(x, weights(w, 3), false, c.transpose_b);
        auto model = std::make_shared<Model>(OutputVector{chain(y, c.chain, true)}, ParameterVector{x});
        const TensorVector inputs{random_f32(c.data, 5)};
        on_each_isa([&] {
            const auto records = check_plan(model, inputs, false, fold_tolerance);
            EXPECT_EQ(types_with(records, Status::EXECUTED), (std::multiset<std::string>{"MatMul"}));
        });
    }
}

// Chains a fold could change beyond rounding, or whose values are read elsewhere, keep their nodes
// and give what the graph gives (NaN included).
TEST(PlanPasses, UnsafeChainsStay) {
    const Geometry g = geometries[0];
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::string name;
        std::function<OutputVector(const Output<Node>&)> tail;
        std::string kept;
    };
    const std::vector<Case> cases = {
        {"variance term zero", [](const Output<Node>& y) { return OutputVector{batch_norm(y, 4, {0.1f, -1.0f / 1024, 0.2f, 0.3f})}; },
         "BatchNormInference"},
        {"variance negative", [](const Output<Node>& y) { return OutputVector{batch_norm(y, 4, {0.1f, 0.2f, -0.5f, 0.3f})}; },
         "BatchNormInference"},
        {"scale infinite",
         [&](const Output<Node>& y) {
             auto scale = op::v0::Constant::create(element::f32, Shape{1, 4, 1, 1}, {1.0f, inf, 2.0f, 0.5f});
             return OutputVector{std::make_shared<op::v1::Multiply>(y, scale)};
         },
         "Multiply"},
        // Not folded into the convolution: a scale-shift step of its own.
        {"value read elsewhere", [](const Output<Node>& y) { return OutputVector{batch_norm(y, 4), y}; },
         "Multiply"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = named_input(g.data, "x");
        auto model = std::make_shared<Model>(c.tail(convolution(x, g)), ParameterVector{x});
        const TensorVector inputs{random_f32(g.data, 9)};
        on_each_isa([&] {
            const auto records = check_plan(model, inputs, false, fold_tolerance);
            EXPECT_EQ(types_with(records, Status::EXECUTED).count(c.kept), 1u);
        });
    }
}

// A Pad by zeros on the spatial axes joins the padding of the convolution after it (explicit or
// valid); other Pads stay, and every case gives what the graph gives.
TEST(PlanPasses, PadFoldsIntoConvolution) {
    struct Case {
        std::string name;
        Geometry conv;
        std::vector<int64_t> begin, end;
        op::PadMode mode;
        float value;
        bool folded;
    };
    const Geometry explicit_conv = geometries[1];
    const Geometry grouped = geometries[4];
    Geometry valid = geometries[0];
    valid.auto_pad = op::PadType::VALID;
    Geometry same = geometries[0];
    same.auto_pad = op::PadType::SAME_UPPER;
    const std::vector<Case> cases = {
        {"explicit", explicit_conv, {0, 0, 1, 0}, {0, 0, 2, 1}, op::PadMode::CONSTANT, 0.0f, true},
        {"grouped", grouped, {0, 0, 0, 1}, {0, 0, 1, 1}, op::PadMode::CONSTANT, 0.0f, true},
        {"valid", valid, {0, 0, 1, 1}, {0, 0, 1, 1}, op::PadMode::CONSTANT, 0.0f, true},
        {"same padding", same, {0, 0, 1, 1}, {0, 0, 1, 1}, op::PadMode::CONSTANT, 0.0f, false},
        {"value not zero", explicit_conv, {0, 0, 1, 1}, {0, 0, 1, 1}, op::PadMode::CONSTANT, 0.5f, false},
        {"channel axis", explicit_conv, {0, 1, 0, 0}, {0, 0, 0, 0}, op::PadMode::CONSTANT, 0.0f, false},
        {"reflect", explicit_conv, {0, 0, 1, 1}, {0, 0, 1, 1}, op::PadMode::REFLECT, 0.0f, false},
        // A causal 1-D convolution: the data alone is shorter than the window.
        {"data shorter than the window", {{1, 2, 2}, {3, 2, 5}, false, {1}, {1}, {0}, {0}}, {0, 0, 4}, {0, 0, 0},
         op::PadMode::CONSTANT, 0.0f, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Geometry g = c.conv;
        if (c.begin[1])
            g.filters[1] += 1;  // the padded channel count
        auto x = named_input(c.conv.data, "x");
        const Shape pads{c.begin.size()};
        auto pad = std::make_shared<op::v12::Pad>(x, op::v0::Constant::create(element::i64, pads, c.begin),
                                                  op::v0::Constant::create(element::i64, pads, c.end),
                                                  op::v0::Constant::create(element::f32, Shape{}, {c.value}), c.mode);
        auto y = std::make_shared<op::v0::Relu>(convolution(pad, g));
        auto model = std::make_shared<Model>(OutputVector{y}, ParameterVector{x});
        const TensorVector inputs{random_f32(c.conv.data, 9)};
        on_each_isa([&] {
            const auto records = check_plan(model, inputs, false);
            EXPECT_EQ(types_with(records, Status::EXECUTED).count("Pad"), c.folded ? 0u : 1u);
        });
    }
}

// Maximum and Minimum by scalar constants (a Clip with bound inputs) become one Clamp, which fuses
// with the convolution before it; the values are the separate nodes' exactly, NaN, infinities and
// signed zeros included. Bounds that a Clamp cannot express stay.
TEST(PlanPasses, BoundsFoldIntoClamp) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::string name;
        std::optional<float> low, high;  // Maximum by low, then Minimum by high
        bool folded;
        Shape bound_shape = {};
        bool bound_first = false;  // Minimum(bound, x) instead of Minimum(x, bound)
    };
    const std::vector<Case> cases = {
        {"relu6", 0.0f, 6.0f, true},          {"maximum alone", -0.5f, std::nullopt, true},
        {"minimum alone", std::nullopt, 0.0f, true}, {"equal bounds", 0.25f, 0.25f, true},
        {"bounds crossed", 1.0f, -1.0f, false}, {"NaN bound", nan, 6.0f, false},
        {"bound per column", 0.0f, 6.0f, false, {1, 1, 1, 9}},
        {"zero bound first", std::nullopt, 0.0f, false, {}, true},
        {"other bound first", std::nullopt, 0.5f, true, {}, true},
    };
    const Geometry g = geometries[0];
    for (const Case& c : cases)
        for (const bool after_convolution : {false, true}) {
            SCOPED_TRACE(c.name + (after_convolution ? " after a convolution" : ""));
            auto x = named_input(g.data, "x");
            Output<Node> y = after_convolution ? convolution(x, g) : Output<Node>(x);
            const auto bound = [&](float value) {
                return op::v0::Constant::create(element::f32, c.bound_shape.empty() ? Shape{} : c.bound_shape,
                                                std::vector<float>(shape_size(c.bound_shape), value));
            };
            if (c.low)
                y = std::make_shared<op::v1::Maximum>(y, bound(*c.low));
            if (c.high && c.bound_first)
                y = std::make_shared<op::v1::Minimum>(bound(*c.high), y);
            else if (c.high)
                y = std::make_shared<op::v1::Minimum>(y, bound(*c.high));
            auto model = std::make_shared<Model>(OutputVector{y}, ParameterVector{x});
            const TensorVector inputs{special_values(g.data, 3)};
            on_each_isa([&] {
                const auto records = check_plan(model, inputs, !after_convolution);
                const auto executed = types_with(records, Status::EXECUTED);
                EXPECT_EQ(executed.count("Maximum") + executed.count("Minimum") == 0, c.folded);
                if (after_convolution && c.folded) {
                    EXPECT_EQ(executed.size(), 1u);
                }
            });
        }
}

// x * Sigmoid(x) (SiLU as exporters write it) becomes one Swish, which fuses with the product or
// convolution before it; values as the separate nodes give them, NaN and infinities included.
// So does x * Sigmoid(x * 1) (as TensorFlow writes it, with its beta), and x * HardSigmoid(x) of
// alpha 1/6 and beta 1/2 becomes one HSwish. Where the logistic values are read elsewhere,
// multiply another value, or take another beta or alpha, the nodes stay.
TEST(PlanPasses, SigmoidTimesItsInputIsOneSwish) {
    struct Case {
        std::string name;
        bool product, sigmoid_first, other_factor, logistic_read_elsewhere;
        std::multiset<std::string> executed;
        std::optional<float> beta = std::nullopt;  // the logistic of x * beta
        std::optional<float> hard_alpha = std::nullopt;  // HardSigmoid(x) of this alpha, beta 1/2
    };
    const std::vector<Case> cases = {
        {"after a product", true, false, false, false, {"MatMul"}},
        {"after a product, sigmoid first", true, true, false, false, {"MatMul"}},
        {"after a convolution", false, false, false, false, {"Convolution"}},
        // The Sigmoid stays, fused into its product as before.
        {"times another value", true, false, true, false, {"MatMul", "MatMul", "Multiply"}},
        {"logistic read elsewhere", true, false, false, true, {"MatMul", "Sigmoid", "Multiply"}},
        {"beta of 1", true, false, false, false, {"MatMul"}, 1.0f},
        {"beta of 1 after a convolution", false, true, false, false, {"Convolution"}, 1.0f},
        {"beta of 2", true, false, false, false, {"MatMul", "Multiply", "Sigmoid", "Multiply"}, 2.0f},
        {"hard, after a convolution", false, true, false, false, {"Convolution"}, std::nullopt, 1.0f / 6.0f},
        {"hard, after a product", true, false, false, false, {"MatMul"}, std::nullopt, 1.0f / 6.0f},
        {"hard, alpha 0.2", true, false, false, false, {"MatMul", "HardSigmoid", "Multiply"}, std::nullopt, 0.2f},
    };
    const Geometry g = geometries[0];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Shape data = c.product ? Shape{3, 5, 24} : g.data;
        auto x = named_input(data, "x");
        const Output<Node> h = c.product ? std::make_shared<op::v0::MatMul>(x, weights({24, 40}, 3))->output(0)
                                         : convolution(x, g);
        const Output<Node> argument =
            c.beta ? std::make_shared<op::v1::Multiply>(h, op::v0::Constant::create(element::f32, {}, {*c.beta}))->output(0)
                   : h;
        const auto scalar = [](float value) { return op::v0::Constant::create(element::f32, Shape{}, {value}); };
        const std::shared_ptr<Node> logistic =
            c.hard_alpha ? std::make_shared<op::v0::HardSigmoid>(h, scalar(*c.hard_alpha), scalar(0.5f))
                         : std::static_pointer_cast<Node>(std::make_shared<op::v0::Sigmoid>(argument));
        const Output<Node> factor =
            c.other_factor ? std::make_shared<op::v0::MatMul>(x, weights({24, 40}, 4))->output(0) : h;
        auto y = c.sigmoid_first ? std::make_shared<op::v1::Multiply>(logistic, factor)
                                 : std::make_shared<op::v1::Multiply>(factor, logistic);
        OutputVector results{y};
        if (c.logistic_read_elsewhere)
            results.push_back(logistic);
        auto model = std::make_shared<Model>(results, ParameterVector{x});
        const TensorVector inputs{special_values(data, 3)};
        on_each_isa([&] {
            const auto records = check_plan(model, inputs, false);
            EXPECT_EQ(types_with(records, Status::EXECUTED), c.executed);
        });
    }
}

// exp(x - max(x)) / sum(exp(x - max(x))) over one axis, as traced functions write a softmax (the
// maximum against -inf, the reduced values reshaped back), runs as one Softmax; values as the
// separate nodes give them, masked (-inf) entries and a fully masked row included. Reductions
// over other axes, the maximum of another value or against another start value keep the nodes.
TEST(PlanPasses, TracedSoftmaxIsOneSoftmax) {
    enum class Restore { kept, reshape, unsqueeze };
    struct Case {
        std::string name;
        Restore restore;
        int64_t max_axis, sum_axis;
        float start;  // of the maximum; NaN for none
        bool max_of_other;
        bool fused;
    };
    const float none = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<Case> cases = {
        {"as JAX writes it", Restore::reshape, 2, 2, -inf, false, true},
        {"axes kept", Restore::kept, 1, 1, none, false, true},
        {"unsqueezed", Restore::unsqueeze, 0, 0, none, false, true},
        {"other axes", Restore::kept, 1, 2, none, false, false},
        {"maximum of another value", Restore::kept, 2, 2, none, true, false},
        {"another start value", Restore::reshape, 2, 2, 0.0f, false, false},
    };
    const Shape shape{3, 4, 6};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = named_input(shape, "x");
        auto other = named_input(shape, "other");
        const auto row = [&](const Output<Node>& reduced, int64_t axis) -> Output<Node> {
            if (c.restore == Restore::kept)
                return reduced;
            if (c.restore == Restore::unsqueeze)
                return std::make_shared<op::v0::Unsqueeze>(
                    reduced, op::v0::Constant::create(element::i64, Shape{1}, {axis}));
            Shape kept = shape;
            kept[static_cast<size_t>(axis)] = 1;
            return std::make_shared<op::v1::Reshape>(
                reduced, op::v0::Constant::create(element::i64, Shape{3}, std::vector<size_t>(kept)), false);
        };
        const bool keep = c.restore == Restore::kept;
        const auto axis = [](int64_t a) { return op::v0::Constant::create(element::i64, Shape{1}, {a}); };
        Output<Node> max = std::make_shared<op::v1::ReduceMax>(c.max_of_other ? other : x, axis(c.max_axis), keep);
        if (!std::isnan(c.start))
            max = std::make_shared<op::v1::Maximum>(op::v0::Constant::create(element::f32, Shape{}, {c.start}), max);
        auto e = std::make_shared<op::v0::Exp>(std::make_shared<op::v1::Subtract>(x, row(max, c.max_axis)));
        auto sum = std::make_shared<op::v1::ReduceSum>(e, axis(c.sum_axis), keep);
        auto y = std::make_shared<op::v1::Divide>(e, row(sum, c.sum_axis));
        auto model = std::make_shared<Model>(OutputVector{y}, ParameterVector{x, other});
        Tensor data = random_f32(shape, 5);
        float* v = data.data<float>();
        v[1] = v[8] = -inf;  // masked entries
        for (size_t i = 0; i < shape[2]; ++i)
            v[shape[2] * 5 + i] = -inf;  // a fully masked row of the last axis
        on_each_isa([&] {
            const auto types = types_with(check_plan(model, {data, random_f32(shape, 6)}, false), Status::EXECUTED);
            EXPECT_EQ(types.count("Softmax"), c.fused ? 1u : 0u);
            EXPECT_EQ(types.count("Exp"), c.fused ? 0u : 1u);
        });
    }
}

// x / sqrt(mean(x * x) + eps) * gamma over the last axis (RMSNormalization as the ONNX reader
// writes it, or exporters with the square as Power(x, 2)) runs as one step at any leading axes;
// other axes, other numerators, other powers and values read elsewhere keep the nodes. Values as
// the interpreter gives them, NaN and infinities included.
TEST(PlanPasses, RootMeanSquareNormalizationIsOneStep) {
    struct Case {
        std::string name;
        PartialShape shape;
        Shape gamma;
        int64_t axis;
        bool other_numerator, square_read_elsewhere, fused;
        std::optional<float> power = std::nullopt;  // the square written as Power(x, power)
    };
    const std::vector<Case> cases = {
        {"open leading axes", PartialShape{-1, -1, 24}, {24}, -1, false, false, true},
        {"static, one gamma", PartialShape{3, 24}, {}, 1, false, false, true},
        {"rows of 29", PartialShape{5, 29}, {29}, -1, false, false, true},
        {"not the last axis", PartialShape{3, 5, 24}, {24}, 1, false, false, false},
        {"another numerator", PartialShape{3, 24}, {24}, -1, true, false, false},
        {"square read elsewhere", PartialShape{3, 24}, {24}, -1, false, true, false},
        {"square as a power", PartialShape{-1, -1, 24}, {24}, -1, false, false, true, 2.0f},
        {"cube as a power", PartialShape{3, 24}, {24}, -1, false, false, false, 3.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = named_input(c.shape, "x");
        const Output<Node> square =
            c.power ? std::make_shared<op::v1::Power>(x, op::v0::Constant::create(element::f32, Shape{}, {*c.power}))
                          ->output(0)
                    : std::make_shared<op::v1::Multiply>(x, x)->output(0);
        const auto mean = std::make_shared<op::v1::ReduceMean>(
            square, op::v0::Constant::create(element::i64, Shape{1}, {c.axis}), true);
        const auto root = std::make_shared<op::v0::Sqrt>(
            std::make_shared<op::v1::Add>(mean, op::v0::Constant::create(element::f32, Shape{}, {1e-5f})));
        const Output<Node> numerator = c.other_numerator ? std::make_shared<op::v0::Relu>(x)->output(0) : x;
        const auto y = std::make_shared<op::v1::Multiply>(std::make_shared<op::v1::Divide>(numerator, root),
                                                          weights(c.gamma, 4));
        OutputVector results{y};
        if (c.square_read_elsewhere)
            results.push_back(square);
        auto model = std::make_shared<Model>(results, ParameterVector{x});
        const Shape data = c.shape.is_static() ? c.shape.to_shape() : Shape{2, 3, 24};
        const TensorVector inputs{special_values(data, 5)};
        on_each_isa([&] {
            const auto executed = types_with(check_plan(model, inputs, false), Status::EXECUTED);
            EXPECT_EQ(executed.count("ReduceMean") == 0 && executed.count("Divide") == 0, c.fused);
        });
    }
}

// Layer normalization written out (x - mean(x), then its RMS normalization and beta, the square a
// Power(d, 2) as older exporters write it) runs as one step at any leading axes, beta or not; a
// mean over another axis or a centred value read elsewhere keep the nodes. Values as the
// interpreter gives them, NaN and infinities included.
TEST(PlanPasses, WrittenOutLayerNormalizationIsOneStep) {
    struct Case {
        std::string name;
        PartialShape shape;
        int64_t mean_axis;
        bool beta, centred_read_elsewhere, fused;
    };
    const std::vector<Case> cases = {
        {"open leading axes", PartialShape{-1, -1, 24}, -1, true, false, true},
        {"static, rows of 29", PartialShape{5, 29}, 1, true, false, true},
        {"no beta", PartialShape{3, 24}, -1, false, false, true},
        {"mean over another axis", PartialShape{3, 5, 24}, 1, true, false, false},
        {"centred value read elsewhere", PartialShape{3, 24}, -1, true, true, false},
    };
    const auto last_axis_mean = [](const Output<Node>& value, int64_t axis) {
        return std::make_shared<op::v1::ReduceMean>(value, op::v0::Constant::create(element::i64, Shape{1}, {axis}),
                                                    true);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = named_input(c.shape, "x");
        const auto centred = std::make_shared<op::v1::Subtract>(x, last_axis_mean(x, c.mean_axis));
        const auto square =
            std::make_shared<op::v1::Power>(centred, op::v0::Constant::create(element::f32, Shape{}, {2.0f}));
        const auto root = std::make_shared<op::v0::Sqrt>(std::make_shared<op::v1::Add>(
            last_axis_mean(square, -1), op::v0::Constant::create(element::f32, Shape{}, {1e-5f})));
        const auto length = Shape{static_cast<size_t>(c.shape[c.shape.size() - 1].get_length())};
        Output<Node> y = std::make_shared<op::v1::Multiply>(std::make_shared<op::v1::Divide>(centred, root),
                                                            weights(length, 4));
        if (c.beta)
            y = std::make_shared<op::v1::Add>(y, weights(length, 6));
        OutputVector results{y};
        if (c.centred_read_elsewhere)
            results.push_back(centred);
        auto model = std::make_shared<Model>(results, ParameterVector{x});
        const Shape data = c.shape.is_static() ? c.shape.to_shape() : Shape{2, 3, 24};
        const TensorVector inputs{special_values(data, 5)};
        on_each_isa([&] {
            const auto executed = types_with(check_plan(model, inputs, false), Status::EXECUTED);
            // One step, under its first node's name, or the nodes apart.
            EXPECT_EQ(executed.size() == 1, c.fused);
        });
    }
}

// Layouts as framework front ends write them: Transposes around operations and their pads, and
// chains of Reshape. Transposes that cancel go, a Pad moves past a Transpose to meet the
// convolution it pads (in any mode, the pads following their axes), Transposes of one order into
// a Concat become one after it where that leaves fewer of them, and a Reshape of a Reshape reads
// the data once; each graph equals the interpreter, and only the steps listed are left.
TEST(PlanPasses, LayoutChangesCancel) {
    const auto order = [](std::vector<int64_t> axes) {
        return op::v0::Constant::create(element::i64, Shape{axes.size()}, axes);
    };
    const auto transpose = [&](const Output<Node>& x, std::vector<int64_t> axes) -> Output<Node> {
        return std::make_shared<op::v1::Transpose>(x, order(std::move(axes)));
    };
    const auto reshape = [&](const Output<Node>& x, std::vector<int64_t> target, bool zero) -> Output<Node> {
        return std::make_shared<op::v1::Reshape>(x, order(std::move(target)), zero);
    };
    const auto pad = [&](const Output<Node>& x, op::PadMode mode) -> Output<Node> {
        return std::make_shared<op::v12::Pad>(x, order({0, 1, 1, 0}), order({0, 2, 1, 0}),
                                              op::v0::Constant::create(element::f32, Shape{}, {0.0f}), mode);
    };
    const std::vector<int64_t> to_planes{0, 3, 1, 2}, to_last{0, 2, 3, 1};
    const auto concat = [](OutputVector parts, int64_t axis) -> Output<Node> {
        return std::make_shared<op::v0::Concat>(parts, axis);
    };
    const auto relu = [](const Output<Node>& x) -> Output<Node> { return std::make_shared<op::v0::Relu>(x); };
    struct Case {
        std::string name;
        PartialShape data;
        Shape run;
        std::function<OutputVector(const Output<Node>&)> build;
        std::multiset<std::string> steps;
    };
    const std::vector<Case> cases = {
        {"channels-last convolution", {-1, 9, 8, 3}, {2, 9, 8, 3},
         [&](const Output<Node>& x) {
             Output<Node> y = transpose(pad(x, op::PadMode::CONSTANT), to_planes);
             y = std::make_shared<op::v0::Relu>(convolution(y, geometries[0]));
             y = transpose(transpose(transpose(y, to_last), to_planes), to_last);
             return OutputVector{y};
         },
         {"Transpose", "Convolution", "Transpose"}},
        {"reflected pads", {1, 9, 8, 3}, {1, 9, 8, 3},
         [&](const Output<Node>& x) {
             return OutputVector{transpose(transpose(transpose(pad(x, op::PadMode::REFLECT), to_planes), to_last),
                                           {0, 2, 1, 3})};
         },
         {"Pad", "Transpose"}},
        {"orders that compose", {2, 3, 4, 5}, {2, 3, 4, 5},
         [&](const Output<Node>& x) {
             return OutputVector{std::make_shared<op::v0::Relu>(transpose(transpose(x, to_last), to_last))};
         },
         {"Transpose", "Relu"}},
        {"a result between", {2, 3, 4, 5}, {2, 3, 4, 5},
         [&](const Output<Node>& x) {
             const Output<Node> inner = transpose(x, to_last);
             return OutputVector{inner, transpose(inner, to_planes)};
         },
         {"Transpose", "Transpose"}},
        {"reshapes of an open batch", {-1, 3, 4}, {5, 3, 4},
         [&](const Output<Node>& x) {
             const Output<Node> y = reshape(reshape(x, {-1, 12}, false), {-1, 2, 6}, false);
             return OutputVector{std::make_shared<op::v0::Relu>(y)};
         },
         {"Reshape", "Relu"}},
        {"reshapes back", {2, 3, 4}, {2, 3, 4},
         [&](const Output<Node>& x) {
             return OutputVector{std::make_shared<op::v0::Relu>(reshape(reshape(x, {6, 4}, false), {2, 3, 4}, false))};
         },
         {"Relu"}},
        {"zeros that copy an axis", {-1, 3, 4}, {2, 3, 4},
         [&](const Output<Node>& x) {
             const Output<Node> y = reshape(reshape(x, {-1, 12}, false), {0, 3, 4}, true);
             return OutputVector{std::make_shared<op::v0::Relu>(y)};
         },
         {"Reshape", "Reshape", "Relu"}},
        {"channels-last concatenation", {-1, 3, 4, 4}, {2, 3, 4, 4},
         [&](const Output<Node>& x) {
             const Output<Node> y = concat({transpose(relu(x), to_last), transpose(x, to_last)}, -1);
             return OutputVector{relu(transpose(y, to_planes))};
         },
         {"Relu", "Concat", "Relu"}},
        {"concatenated rows, three branches", {2, 3, 4, 4}, {2, 3, 4, 4},
         [&](const Output<Node>& x) {
             const Output<Node> last = transpose(x, to_last);
             const Output<Node> y = concat({transpose(relu(x), to_last), last, last}, 1);
             return OutputVector{relu(y)};
         },
         {"Relu", "Concat", "Transpose", "Relu"}},
        {"a branch read elsewhere", {2, 3, 4, 4}, {2, 3, 4, 4},
         [&](const Output<Node>& x) {
             const Output<Node> kept = transpose(relu(x), to_last);
             const Output<Node> y = concat({kept, transpose(x, to_last)}, 3);
             return OutputVector{relu(kept), relu(transpose(y, to_planes))};
         },
         {"Relu", "Transpose", "Relu", "Concat", "Relu"}},
        {"a branch read elsewhere, nothing to cancel", {2, 3, 4, 4}, {2, 3, 4, 4},
         [&](const Output<Node>& x) {
             const Output<Node> kept = transpose(relu(x), to_last);
             return OutputVector{relu(kept), relu(concat({kept, transpose(x, to_last)}, 3))};
         },
         {"Relu", "Transpose", "Relu", "Transpose", "Concat", "Relu"}},
        {"mixed orders", {2, 3, 4, 4}, {2, 3, 4, 4},
         [&](const Output<Node>& x) {
             const Output<Node> y = concat({transpose(x, to_last), transpose(x, {0, 3, 2, 1})}, 0);
             return OutputVector{relu(transpose(y, to_planes))};
         },
         {"Transpose", "Transpose", "Concat", "Transpose", "Relu"}},
        // Element-wise operations and reductions between a channels-last front end's Transposes.
        {"a maximum against zero between a convolution's transposes", {1, 3, 9, 9}, {1, 3, 9, 9},
         [&](const Output<Node>& x) {
             const Output<Node> y = transpose(convolution(x, geometries[0]), to_last);
             const auto zero = op::v0::Constant::create(element::f32, Shape{1, 1}, {0.0f});
             return OutputVector{convolution(transpose(std::make_shared<op::v1::Maximum>(y, zero), to_planes),
                                             {{1, 4, 9, 9}, {2, 4, 1, 1}, false, {1, 1}, {1, 1}, {0, 0}, {0, 0}})};
         },
         {"Convolution", "Convolution"}},
        {"per-channel values subtracted from, then a sigmoid", {2, 3, 4, 5}, {2, 3, 4, 5},
         [&](const Output<Node>& x) {
             const Output<Node> y = std::make_shared<op::v1::Subtract>(per_channel(3, 1, true, 4), transpose(x, to_last));
             return OutputVector{relu(transpose(std::make_shared<op::v0::Sigmoid>(y), to_planes))};
         },
         {"Subtract", "Sigmoid", "Relu"}},
        {"values over two axes stay after the transpose", {2, 3, 4, 5}, {2, 3, 4, 5},
         [&](const Output<Node>& x) {
             const auto values = std::make_shared<op::v0::Constant>(random_f32({5, 3}, 4));
             return OutputVector{transpose(std::make_shared<op::v1::Add>(transpose(x, to_last), values), to_planes)};
         },
         {"Transpose", "Add", "Transpose"}},
        {"a transpose read twice stays", {2, 3, 4, 5}, {2, 3, 4, 5},
         [&](const Output<Node>& x) {
             const Output<Node> y = transpose(x, to_last);
             return OutputVector{y, transpose(relu(y), to_planes)};
         },
         {"Transpose", "Relu", "Transpose"}},
        {"a channels-last mean over the image", {-1, 3, 4, 5}, {2, 3, 4, 5},
         [&](const Output<Node>& x) {
             return OutputVector{std::make_shared<op::v1::ReduceMean>(transpose(x, to_last), order({1, 2}), false)};
         },
         {"ReduceMean"}},
        {"reductions whose kept axes would change order, or are kept", {2, 3, 4, 5}, {2, 3, 4, 5},
         [&](const Output<Node>& x) {
             return OutputVector{std::make_shared<op::v1::ReduceSum>(transpose(x, to_last), order({1}), false),
                                 std::make_shared<op::v1::ReduceMax>(transpose(x, to_planes), order({3}), true)};
         },
         {"Transpose", "ReduceSum", "Transpose", "ReduceMax"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = named_input(c.data, "x");
        auto model = std::make_shared<Model>(c.build(x), ParameterVector{x});
        const TensorVector inputs{random_f32(c.run, 9)};
        on_each_isa([&] { EXPECT_EQ(types_with(check_plan(model, inputs, false), Status::EXECUTED), c.steps); });
    }
}

// A BatchNorm that follows no convolution (DenseNet's BatchNorm -> Relu -> Convolution) is one
// per-channel scale-shift step (recorded as its Multiply) with the Relu or Clamp after it, on data of any rank and an open
// batch; a variance term that is not positive keeps the BatchNorm, an activation the step does
// not apply stays a step of its own.
TEST(PlanPasses, BatchNormWithoutConvolutionIsOneStep) {
    enum class Act { none, relu, clamp, sigmoid };
    const auto activate = [](const Output<Node>& x, Act act) -> Output<Node> {
        if (act == Act::relu)
            return std::make_shared<op::v0::Relu>(x);
        if (act == Act::clamp)
            return std::make_shared<op::v0::Clamp>(x, -0.5, 0.75);
        if (act == Act::sigmoid)
            return std::make_shared<op::v0::Sigmoid>(x);
        return x;
    };
    struct Case {
        std::string name;
        PartialShape data;
        Shape run;
        Act act;
        bool zero_variance, convolution_after;
        std::multiset<std::string> steps;
    };
    const std::vector<Case> cases = {
        {"before a convolution", {1, 3, 9, 9}, {1, 3, 9, 9}, Act::relu, false, true, {"Multiply", "Convolution"}},
        {"open batch", {-1, 5, 7, 3}, {3, 5, 7, 3}, Act::clamp, false, false, {"Multiply"}},
        {"rows", {4, 6}, {4, 6}, Act::none, false, false, {"Multiply"}},
        {"sigmoid after", {2, 6, 5}, {2, 6, 5}, Act::sigmoid, false, false, {"Multiply", "Sigmoid"}},
        {"variance term zero", {1, 3, 9, 9}, {1, 3, 9, 9}, Act::relu, true, false, {"BatchNormInference", "Relu"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = named_input(c.data, "x");
        const auto channels = static_cast<size_t>(c.data[1].get_length());
        std::vector<float> variance;
        for (size_t i = 0; i < channels; ++i)
            variance.push_back(c.zero_variance && i == 1 ? -static_cast<float>(batch_norm_epsilon) : 0.2f + 0.1f * i);
        Output<Node> y = activate(batch_norm(x, channels, variance), c.act);
        if (c.convolution_after)
            y = convolution(y, geometries[0]);
        auto model = std::make_shared<Model>(OutputVector{y}, ParameterVector{x});
        const TensorVector inputs{special_values(c.run, 9)};
        on_each_isa([&] {
            EXPECT_EQ(types_with(check_plan(model, inputs, false, fold_tolerance), Status::EXECUTED), c.steps);
        });
    }
}

// softmax(q k^T * scale + mask) v written as MatMul, scalar factors, Add and Softmax runs as one
// attention step wherever the chain's values are read by the next alone and nothing grows or
// changes the scores beyond a scale and an additive mask; otherwise every node stays.
TEST(PlanPasses, ScaledDotProductChainIsOneAttentionStep) {
    enum class Scale { none, scores_mul, scores_div, query_and_key };
    struct Case {
        std::string name;
        PartialShape query, key, value, mask;  // key as the product reads it: [..., E, S] unless `key_rows`
        Shape q_run, k_run, v_run, mask_run;
        Scale scale;
        bool key_rows, mask_first, softmax_axis_last, scores_read_elsewhere;
        std::multiset<std::string> executed;
    };
    const std::multiset<std::string> fused{"ScaledDotProductAttention"};
    const std::multiset<std::string> chain{"MatMul", "Multiply", "Softmax", "MatMul"};
    const std::multiset<std::string> masked_chain{"MatMul", "Multiply", "Add", "Softmax", "MatMul"};
    const std::vector<Case> cases = {
        {"scaled scores", {2, 3, 5, 8}, {2, 3, 8, 7}, {2, 3, 7, 6}, {}, {}, {}, {}, {}, Scale::scores_mul, false,
         false, true, false, {"Transpose", "ScaledDotProductAttention"}},
        {"divided scores and a padding mask", {2, 3, 5, 8}, {2, 3, 7, 8}, {2, 3, 7, 8}, {2, 1, 1, 7}, {}, {}, {}, {},
         Scale::scores_div, true, false, true, false, fused},
        {"mask first, factors on query and keys", {1, 4, 9, 16}, {1, 4, 16, 9}, {1, 4, 9, 16}, {9, 9}, {}, {}, {}, {},
         Scale::query_and_key, false, true, true, false, {"Transpose", "ScaledDotProductAttention"}},
        {"keys shared by the heads", {2, 4, 3, 8}, {2, 1, 8, 5}, {2, 1, 5, 8}, {}, {}, {}, {}, {}, Scale::none,
         false, false, true, false, {"Transpose", "ScaledDotProductAttention"}},
        {"three axes, one query", {6, 1, 8}, {6, 11, 8}, {6, 11, 4}, {6, 1, 11}, {}, {}, {}, {}, Scale::scores_mul,
         true, false, true, false, fused},
        {"open lengths", {-1, 2, -1, 8}, {-1, 2, -1, 8}, {-1, 2, -1, 8}, {-1, 1, 1, -1}, {3, 2, 13, 8},
         {3, 2, 17, 8}, {3, 2, 17, 8}, {3, 1, 1, 17}, Scale::scores_mul, true, false, true, false, fused},
        // The scores of another axis, read elsewhere, or grown by the mask keep every node.
        {"softmax over queries", {2, 3, 5, 8}, {2, 3, 7, 8}, {2, 3, 7, 8}, {}, {}, {}, {}, {}, Scale::scores_mul,
         true, false, false, false, chain},
        {"scores read elsewhere", {2, 3, 5, 8}, {2, 3, 7, 8}, {2, 3, 7, 8}, {}, {}, {}, {}, {}, Scale::scores_mul,
         true, false, true, true, chain},
        {"mask grows the scores", {1, 3, 5, 8}, {1, 3, 7, 8}, {1, 3, 7, 8}, {2, 3, 5, 7}, {}, {}, {}, {},
         Scale::scores_mul, true, false, true, false, masked_chain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto q = named_input(c.query, "q"), k = named_input(c.key, "k"), v = named_input(c.value, "v");
        ParameterVector params{q, k, v};
        const auto factor = [](float f) { return op::v0::Constant::create(element::f32, Shape{}, {f}); };
        Output<Node> query = q, key = k;
        if (c.scale == Scale::query_and_key) {
            query = std::make_shared<op::v1::Multiply>(q, factor(0.5f));
            key = std::make_shared<op::v1::Multiply>(factor(0.25f), k);
        }
        Output<Node> scores = std::make_shared<op::v0::MatMul>(query, key, false, c.key_rows);
        if (c.scale == Scale::scores_mul)
            scores = std::make_shared<op::v1::Multiply>(scores, factor(0.35f));
        if (c.scale == Scale::scores_div)
            scores = std::make_shared<op::v1::Divide>(scores, factor(2.8f));
        const Output<Node> logits = scores;
        const bool masked = c.mask.size() > 0;  // an empty shape: no mask
        if (masked) {
            auto m = named_input(c.mask, "m");
            params.push_back(m);
            scores = c.mask_first ? std::make_shared<op::v1::Add>(m, scores) : std::make_shared<op::v1::Add>(scores, m);
        }
        const int64_t rank = static_cast<int64_t>(c.query.size());
        auto softmax = std::make_shared<op::v8::Softmax>(scores, c.softmax_axis_last ? -1 : rank - 2);
        OutputVector results{std::make_shared<op::v0::MatMul>(softmax, v)};
        if (c.scores_read_elsewhere)
            results.push_back(logits);
        auto model = std::make_shared<Model>(results, params);
        const auto run_shape = [](const PartialShape& declared, const Shape& run) {
            return declared.is_static() ? declared.to_shape() : run;
        };
        TensorVector inputs{random_f32(run_shape(c.query, c.q_run), 1), random_f32(run_shape(c.key, c.k_run), 2),
                            random_f32(run_shape(c.value, c.v_run), 3)};
        if (masked) {
            Tensor mask = random_f32(run_shape(c.mask, c.mask_run), 4);
            float* m = mask.data<float>();
            for (size_t i = 0; i < mask.get_size(); i += 3)
                m[i] = -std::numeric_limits<float>::infinity();  // some keys of each row masked out
            inputs.push_back(mask);
        }
        const auto records = check_plan(model, inputs, false, fold_tolerance);
        EXPECT_EQ(types_with(records, Status::EXECUTED), c.executed);
    }
}

// Attention whose softmax a traced function writes out (JAX: the maximum against -inf, the reduced
// values reshaped back): the softmax becomes one first, and the nodes it replaced no longer count
// among the readers of the scores, so the chain is one attention step too.
TEST(PlanPasses, AttentionWithTracedSoftmaxIsOneStep) {
    const Shape q_shape{2, 3, 5, 8}, k_shape{2, 3, 8, 7}, v_shape{2, 3, 7, 8};
    auto q = named_input(q_shape, "q"), k = named_input(k_shape, "k"), v = named_input(v_shape, "v");
    const auto i64 = [](std::vector<int64_t> values) {
        return op::v0::Constant::create(element::i64, Shape{values.size()}, values);
    };
    const auto restored = [&](const Output<Node>& reduced) -> Output<Node> {
        return std::make_shared<op::v1::Reshape>(reduced, i64({2, 3, 5, 1}), false);
    };
    const Output<Node> scores = std::make_shared<op::v1::Divide>(
        std::make_shared<op::v0::MatMul>(q, k), op::v0::Constant::create(element::f32, Shape{}, {2.8f}));
    const Output<Node> max = std::make_shared<op::v1::Maximum>(
        op::v0::Constant::create(element::f32, Shape{}, {-std::numeric_limits<float>::infinity()}),
        std::make_shared<op::v1::ReduceMax>(scores, i64({3}), false));
    const auto e = std::make_shared<op::v0::Exp>(std::make_shared<op::v1::Subtract>(scores, restored(max)));
    const auto p = std::make_shared<op::v1::Divide>(e, restored(std::make_shared<op::v1::ReduceSum>(e, i64({3}), false)));
    auto model = std::make_shared<Model>(OutputVector{std::make_shared<op::v0::MatMul>(p, v)}, ParameterVector{q, k, v});
    const auto records = check_plan(model, {random_f32(q_shape, 1), random_f32(k_shape, 2), random_f32(v_shape, 3)},
                                    false, fold_tolerance);
    EXPECT_EQ(types_with(records, Status::EXECUTED), (std::multiset<std::string>{"Transpose", "ScaledDotProductAttention"}));
}

// Keys and values repeated for every query head of a group (Unsqueeze, Broadcast and Reshape, as
// exporters write grouped-query attention) are read as the shared heads, at open lengths too;
// a repeat of the keys alone, or along another axis, stays.
TEST(PlanPasses, RepeatedKeyValueHeadsAreReadShared) {
    struct Case {
        std::string name;
        bool repeat_value;
        int64_t axis;
        std::multiset<std::string> executed;
    };
    const std::vector<Case> cases = {
        {"both repeated", true, 2, {"ScaledDotProductAttention"}},
        {"keys alone", false, 2, {"Unsqueeze", "ShapeOf", "Multiply", "Broadcast", "Reshape", "ScaledDotProductAttention"}},
        {"repeated along the keys", true, 3,
         {"Unsqueeze", "ShapeOf", "Multiply", "Broadcast", "Reshape", "Unsqueeze", "ShapeOf", "Multiply", "Broadcast",
          "Reshape", "ScaledDotProductAttention"}},
    };
    const size_t batch = 2, groups = 2, repeat = 3, size = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto q = named_input(PartialShape{batch, groups * repeat, -1, size}, "q");
        auto k = named_input(PartialShape{batch, groups, -1, size}, "k");
        auto v = named_input(PartialShape{batch, groups, -1, size}, "v");
        // x [B, G, S, D] as [B, G * R, S, D]: each head R times (with axis 3, each key R times
        // and the result read as heads).
        const auto repeated = [&](const Output<Node>& x) -> Output<Node> {
            auto grown = std::make_shared<op::v0::Unsqueeze>(x, op::v0::Constant::create(element::i64, Shape{1}, {c.axis}));
            std::vector<int64_t> factors(5, 1);
            factors[c.axis] = static_cast<int64_t>(repeat);
            auto target = std::make_shared<op::v1::Multiply>(op::v0::Constant::create(element::i64, Shape{5}, factors),
                                                             std::make_shared<op::v3::ShapeOf>(grown));
            auto expanded = std::make_shared<op::v3::Broadcast>(grown, target);
            const std::vector<int64_t> heads{int64_t(batch), int64_t(groups * repeat), -1, int64_t(size)};
            return std::make_shared<op::v1::Reshape>(expanded, op::v0::Constant::create(element::i64, Shape{4}, heads),
                                                     false);
        };
        const Output<Node> key = repeated(k), value = c.repeat_value ? repeated(v) : Output<Node>(v);
        auto attention = std::make_shared<op::v13::ScaledDotProductAttention>(OutputVector{q, key, value}, true);
        auto model = std::make_shared<Model>(OutputVector{attention}, ParameterVector{q, k, v});
        const TensorVector inputs{random_f32({batch, groups * repeat, 5, size}, 1), random_f32({batch, groups, 7, size}, 2),
                                  random_f32({batch, groups, 7, size}, 3)};
        const auto records = check_plan(model, inputs, false, fold_tolerance);
        EXPECT_EQ(types_with(records, Status::EXECUTED), c.executed);
    }
}

// A query row that the mask hides wholly attends nothing: zeros from the fused chain (the
// interpreter's Softmax gives NaN there), the other rows as the interpreter gives them.
TEST(PlanPasses, AttentionChainRowWithEveryKeyHiddenGivesZeros) {
    const Shape q_shape{1, 2, 3, 4}, k_shape{1, 2, 4, 5}, mask_shape{1, 1, 3, 5};
    auto q = named_input(q_shape, "q"), k = named_input(k_shape, "k"), v = named_input(PartialShape{1, 2, 5, 4}, "v");
    auto m = named_input(mask_shape, "m");
    auto scores = std::make_shared<op::v1::Add>(std::make_shared<op::v0::MatMul>(q, k), m);
    auto y = std::make_shared<op::v0::MatMul>(std::make_shared<op::v8::Softmax>(scores, -1), v);
    auto model = std::make_shared<Model>(OutputVector{y}, ParameterVector{q, k, v, m});
    Tensor mask = random_f32(mask_shape, 4);
    std::fill_n(mask.data<float>() + 5, 5, -std::numeric_limits<float>::infinity());  // query row 1
    const TensorVector inputs{random_f32(q_shape, 1), random_f32(k_shape, 2), random_f32({1, 2, 5, 4}, 3), mask};
    const TensorVector expected = reference(*model, inputs);
    cpu::ExecutionPlan plan(model->clone(), {true, 0});
    auto state = plan.make_state();
    TensorVector outputs;
    plan.run(*state, inputs, outputs);
    EXPECT_EQ(types_with(plan.get_profiling_info(*state), Status::EXECUTED),
              (std::multiset<std::string>{"Transpose", "ScaledDotProductAttention"}));
    const float *got = outputs[0].data<const float>(), *want = expected[0].data<const float>();
    for (size_t i = 0; i < outputs[0].get_size(); ++i) {
        const bool hidden = i / 4 % 3 == 1;  // [1, 2, 3, 4]: row 1 of each head
        EXPECT_EQ(std::isnan(want[i]), hidden) << i;
        if (hidden)
            EXPECT_EQ(got[i], 0.0f) << i;
        else
            EXPECT_NEAR(got[i], want[i], fold_tolerance) << i;
    }
}

// Heads split from [B, S, H * D] by Reshape and Transpose, and merged back after an attention
// step the same way (as exporters write an attention layer): the split Transposes are views that
// the step reads strided, and the merge Transpose goes, the step writing [B, S, H, Dv] itself.
// Grouped heads, odd and open lengths, masks, the scores output and a Reshape to the same shape
// before the merge, for a FusedAttention and a ScaledDotProductAttention (whose mask may
// broadcast over the keys, and whose batch and length may be open); a merge whose input is read
// elsewhere too stays a copy.
TEST(PlanPasses, AttentionHeadsAreSplitAndMergedInPlace) {
    struct Case {
        std::string name;
        bool fused;
        int64_t queries;  // -1: open, 13 at run time
        size_t mask_length;  // 0: no mask
        bool scores, read_elsewhere, reshape_first;  // a Reshape to the same shape before the merge
        size_t copies;  // Transposes run as copies
        bool open_batch = false;
    };
    const std::vector<Case> cases = {
        {"grouped heads, odd length, mask", true, 7, 7, false, false, false, 0},
        {"open length", true, -1, 0, false, false, false, 0},
        {"with the scores", true, 9, 9, true, false, true, 0},
        {"output read elsewhere too", true, 5, 0, false, true, false, 1},
        {"scaled dot product, grouped heads, mask", false, 7, 7, false, false, true, 0},
        {"scaled dot product, open length", false, -1, 0, false, false, false, 0},
        {"scaled dot product, mask broadcast over the keys", false, 6, 1, false, false, false, 0},
        {"scaled dot product, open batch and length, mask", false, -1, 13, false, false, false, 0, true},
        {"scaled dot product, open batch, mask broadcast over the keys", false, 6, 1, false, false, false, 0, true},
    };
    const int64_t batch = 2, heads = 4, kv_heads = 2, size = 8, value_size = 6;
    const auto constant = [](std::vector<int64_t> values) {
        return op::v0::Constant::create(element::i64, Shape{values.size()}, values);
    };
    // The projection's bias, then the heads (a model input itself is never viewed).
    const auto split = [&](const Output<Node>& x, int64_t count, int64_t width) -> Output<Node> {
        auto projected = std::make_shared<op::v1::Add>(x, weights({size_t(count * width)}, 6));
        auto heads_of = std::make_shared<op::v1::Reshape>(projected, constant({0, 0, count, width}), true);
        return std::make_shared<op::v1::Transpose>(heads_of, constant({0, 2, 1, 3}));
    };
    on_each_isa([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const size_t length = c.queries < 0 ? 13 : static_cast<size_t>(c.queries);
            const Dimension b = c.open_batch ? Dimension::dynamic() : Dimension(batch);
            auto q = named_input(PartialShape{b, c.queries, heads * size}, "q");
            auto k = named_input(PartialShape{b, c.queries, kv_heads * size}, "k");
            auto v = named_input(PartialShape{b, c.queries, kv_heads * value_size}, "v");
            const int64_t mask_length = c.mask_length == 1 ? 1 : c.queries;
            auto m = named_input(PartialShape{b, 1, c.queries, mask_length}, "m");
            ParameterVector params{q, k, v};
            OutputVector operands{split(q, heads, size), split(k, kv_heads, size), split(v, kv_heads, value_size)};
            if (c.mask_length > 0) {
                params.push_back(m);
                operands.push_back(m);
            } else if (c.fused) {
                operands.push_back(op::v0::Constant::create(element::f32, Shape{}, {0.0f}));
            }
            std::shared_ptr<Node> attention;
            if (c.fused) {
                op::internal::FusedAttention::Attributes attributes;
                attributes.causal = true;
                if (c.scores)
                    attributes.scores_output = op::internal::FusedAttention::Scores::probabilities;
                operands.push_back(op::v0::Constant::create(element::i64, Shape{}, {0}));
                operands.push_back(op::v0::Constant::create(element::i64, Shape{}, {1000}));
                attention = std::make_shared<op::internal::FusedAttention>(operands, attributes);
            } else {
                if (c.mask_length > 0)  // a scale of its own, which the merged step keeps
                    operands.push_back(op::v0::Constant::create(element::f32, Shape{}, {0.3f}));
                attention = std::make_shared<op::v13::ScaledDotProductAttention>(operands, true);
            }
            Output<Node> y = attention->output(0);
            if (c.reshape_first)
                y = std::make_shared<op::v1::Reshape>(y, constant({0, heads, -1, value_size}), true);
            auto merged = std::make_shared<op::v1::Transpose>(y, constant({0, 2, 1, 3}));
            auto flat = std::make_shared<op::v1::Reshape>(merged, constant({0, 0, heads * value_size}), true);
            OutputVector results{std::make_shared<op::v1::Add>(flat, weights({size_t(heads * value_size)}, 5))};
            if (c.scores)
                results.push_back(attention->output(1));
            if (c.read_elsewhere)
                results.push_back(attention->output(0));
            TensorVector inputs{random_f32({size_t(batch), length, size_t(heads * size)}, 1),
                                random_f32({size_t(batch), length, size_t(kv_heads * size)}, 2),
                                random_f32({size_t(batch), length, size_t(kv_heads * value_size)}, 3)};
            if (c.mask_length > 0)
                inputs.push_back(random_f32({size_t(batch), 1, length, c.mask_length == 1 ? 1 : length}, 4));
            const auto records =
                check_plan(std::make_shared<Model>(results, params), inputs, false, fold_tolerance);
            size_t views = 0, copies = 0;
            for (const auto& record : records)
                if (record.node_type == "Transpose" && record.status == Status::EXECUTED)
                    ++(record.exec_type.rfind("view", 0) == 0 ? views : copies);
            EXPECT_EQ(views, 3u);
            EXPECT_EQ(copies, c.copies);
        }
    });
}

// A Transpose that only Concats read is a view when its rows are long (a cache's new keys joined
// to the past ones), the Concat copying its strided rows; along every axis, with a dense input
// on either side. Short rows stay a copy.
TEST(PlanPasses, ConcatReadsTransposedRowsInPlace) {
    struct Case {
        std::string name;
        size_t width;  // the last axis
        int64_t axis;
        bool view;
    };
    const std::vector<Case> cases = {
        {"keys after the past", 16, 2, true},
        {"along the heads", 16, 1, true},
        {"along the batch", 16, 0, true},
        {"along the rows", 24, 3, true},
        {"short rows", 4, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Shape x_shape{2, 5, 3, c.width};  // [B, S, H, D], heads taken as [B, H, S, D]
        Shape past_shape{2, 3, 5, c.width};
        past_shape[c.axis] = 4;
        auto x = named_input(x_shape, "x"), past = named_input(past_shape, "past");
        auto projected = std::make_shared<op::v1::Add>(x, weights({c.width}, 6));  // an input is never viewed
        auto heads = std::make_shared<op::v1::Transpose>(
            projected, op::v0::Constant::create(element::i64, Shape{4}, std::vector<int64_t>{0, 2, 1, 3}));
        auto joined = std::make_shared<op::v0::Concat>(OutputVector{past, heads, past}, c.axis);
        auto model = std::make_shared<Model>(OutputVector{joined}, ParameterVector{x, past});
        const auto records = check_plan(model, {random_f32(x_shape, 1), random_f32(past_shape, 2)}, true);
        for (const auto& record : records)
            if (record.node_type == "Transpose")
                EXPECT_EQ(record.exec_type.rfind("view", 0) == 0, c.view);
    }
}

// A Slice that takes one dense block of a computed value is a view of its memory: the channel
// half of a batch of one (by a negative axis and a stop past the end), a block of rows below axes
// of length 1; read by a later step and as an output, which is copied out. Windows that are no
// block stay copies: a step of 2, a cut of the last axis, two axes cut, a batch of two.
TEST(PlanPasses, SliceOfOneBlockIsView) {
    struct Case {
        std::string name;
        Shape data;
        std::vector<int64_t> start, stop, step, axes;
        bool view;
    };
    const std::vector<Case> cases = {
        {"second half", {1, 8, 4, 5}, {4}, {100}, {1}, {-3}, true},
        {"rows", {1, 1, 6, 5}, {2}, {5}, {1}, {2}, true},
        {"every other channel", {1, 8, 4, 5}, {0}, {8}, {2}, {1}, false},
        {"columns", {1, 8, 4, 5}, {1}, {4}, {1}, {3}, false},
        {"channels and rows", {1, 8, 4, 5}, {0, 1}, {4, 3}, {1, 1}, {1, 2}, false},
        {"batch of two", {2, 8, 4, 5}, {0}, {4}, {1}, {1}, false},
    };
    const auto bounds = [](const std::vector<int64_t>& values) {
        return op::v0::Constant::create(element::i64, Shape{values.size()}, values);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = named_input(c.data, "x");
        auto value = std::make_shared<op::v0::Relu>(x);  // an input is never viewed
        auto taken =
            std::make_shared<op::v8::Slice>(value, bounds(c.start), bounds(c.stop), bounds(c.step), bounds(c.axes));
        auto read = std::make_shared<op::v0::Sigmoid>(std::make_shared<op::v0::Negative>(taken));
        auto model = std::make_shared<Model>(OutputVector{read, taken}, ParameterVector{x});
        size_t slices = 0;
        for (const auto& record : check_plan(model, {random_f32(c.data, 1)}, true))
            if (record.node_type == "Slice" && record.status == Status::EXECUTED) {
                EXPECT_EQ(record.exec_type.rfind("view", 0) == 0, c.view);
                ++slices;
            }
        EXPECT_EQ(slices, 1u);
    }
}

// A constant mask that lets every key through (all true, all zero to add) is not read: the step
// gets a scalar instead. A FusedAttention mask shorter than the keys hides the keys past it, and
// a mask with one hidden key, stay.
TEST(PlanPasses, ConstantMaskThatHidesNothingGoes) {
    struct Case {
        std::string name;
        bool fused, boolean;
        size_t length;  // of the mask's last axis
        bool one_hidden, dropped;
    };
    const std::vector<Case> cases = {
        {"fused, all true", true, true, 7, false, true},
        {"fused, all zero", true, false, 7, false, true},
        {"fused, shorter than the keys", true, true, 5, false, false},
        {"fused, one key hidden", true, true, 7, true, false},
        {"scaled dot product, all zero", false, false, 7, false, true},
        {"scaled dot product, one key hidden", false, false, 7, true, false},
    };
    const Shape q_shape{2, 4, 3, 8}, kv_shape{2, 2, 7, 8};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto q = named_input(q_shape, "q"), k = named_input(kv_shape, "k"), v = named_input(kv_shape, "v");
        const Shape mask_shape{1, 1, 3, c.length};
        std::shared_ptr<op::v0::Constant> mask;
        if (c.boolean) {
            std::vector<char> open(shape_size(mask_shape), 1);
            open[4] = !c.one_hidden;
            mask = std::make_shared<op::v0::Constant>(element::boolean, mask_shape, open.data());
        } else {
            std::vector<float> zeros(shape_size(mask_shape), 0.0f);
            zeros[4] = c.one_hidden ? -std::numeric_limits<float>::infinity() : -0.0f;
            mask = op::v0::Constant::create(element::f32, mask_shape, zeros);
        }
        std::shared_ptr<Node> attention;
        if (c.fused) {
            const auto scalar = [](int64_t x) { return op::v0::Constant::create(element::i64, Shape{}, {x}); };
            attention = std::make_shared<op::internal::FusedAttention>(
                OutputVector{q, k, v, mask, scalar(0), scalar(7)}, op::internal::FusedAttention::Attributes{});
        } else {
            auto full_heads = std::make_shared<op::v0::Concat>(OutputVector{k, k}, 1);
            auto full_values = std::make_shared<op::v0::Concat>(OutputVector{v, v}, 1);
            attention = std::make_shared<op::v13::ScaledDotProductAttention>(
                OutputVector{q, full_heads, full_values, mask}, false);
        }
        auto model = std::make_shared<Model>(OutputVector{attention}, ParameterVector{q, k, v});
        check_plan(model, {random_f32(q_shape, 1), random_f32(kv_shape, 2), random_f32(kv_shape, 3)}, false,
                   fold_tolerance);
        cpu::ExecutionPlan plan(model->clone(), {true, 0});
        for (const auto& node : plan.get_runtime_model()->get_ordered_ops())
            if (node->get_type_name() == attention->get_type_name())
                EXPECT_EQ(node->get_input_shape(3).empty(), c.dropped);
    }
}

// Nodes of one operation over the same values with equal attributes run once (the Sin and Cos of
// rotary positions that every layer repeats); other attributes, other inputs and a model output
// keep their own steps. Values as the separate nodes give them.
TEST(PlanPasses, EqualNodesRunOnce) {
    struct Case {
        std::string name;
        std::function<OutputVector(const Output<Node>&)> build;
        std::multiset<std::string> executed;
    };
    const auto twice = [](auto make) {
        return [make](const Output<Node>& x) {
            return OutputVector{std::make_shared<op::v1::Multiply>(make(x), make(x))};
        };
    };
    const std::vector<Case> cases = {
        {"sin twice", twice([](const Output<Node>& x) { return std::make_shared<op::v0::Sin>(x); }),
         {"Sin", "Multiply"}},
        {"cos of sin twice: both merge",
         twice([](const Output<Node>& x) { return std::make_shared<op::v0::Cos>(std::make_shared<op::v0::Sin>(x)); }),
         {"Sin", "Cos", "Multiply"}},
        {"other attributes",
         [](const Output<Node>& x) {
             auto a = std::make_shared<op::v0::Convert>(std::make_shared<op::v0::Convert>(x, element::f16), element::f32);
             auto b = std::make_shared<op::v0::Convert>(std::make_shared<op::v0::Convert>(x, element::i32), element::f32);
             return OutputVector{std::make_shared<op::v1::Add>(a, b)};
         },
         {"Convert", "Convert", "Convert", "Convert", "Add"}},
        {"other inputs",
         [](const Output<Node>& x) {
             auto y = std::make_shared<op::v0::Relu>(x);
             return OutputVector{std::make_shared<op::v1::Add>(std::make_shared<op::v0::Sin>(x),
                                                               std::make_shared<op::v0::Sin>(y))};
         },
         {"Relu", "Sin", "Sin", "Add"}},
        {"model outputs",
         [](const Output<Node>& x) {
             return OutputVector{std::make_shared<op::v0::Sin>(x), std::make_shared<op::v0::Sin>(x)};
         },
         {"Sin", "Sin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = named_input(Shape{3, 7}, "x");
        auto model = std::make_shared<Model>(c.build(x), ParameterVector{x});
        const auto records = check_plan(model, {random_f32({3, 7}, 2)}, false);
        EXPECT_EQ(types_with(records, Status::EXECUTED), c.executed);
    }
}

// The Gelu of models that write it out (GPT-2's tanh form with x^3 as a Power or as x * x * x, the
// exact form with erf, and TensorFlow's 1 - erf(-x / sqrt(2)) for its 1 + erf(x / sqrt(2))) runs in the stores of the product before it, a Reshape between them
// included; values as the separate nodes give them. Other constants, or a link of the chain that
// other nodes read, keep the nodes.
TEST(PlanPasses, WrittenOutGeluIsOneStep) {
    using Build = std::function<Output<Node>(const Output<Node>&)>;
    const auto scalar = [](float value) { return op::v0::Constant::create(element::f32, Shape{}, {value}); };
    const auto times = [&](const Output<Node>& x, float value) { return std::make_shared<op::v1::Multiply>(x, scalar(value)); };
    const auto cube_by_power = [&](const Output<Node>& x) -> Output<Node> {
        return std::make_shared<op::v1::Power>(x, scalar(3.0f));
    };
    const auto cube_by_products = [](const Output<Node>& x) -> Output<Node> {
        return std::make_shared<op::v1::Multiply>(x, std::make_shared<op::v1::Multiply>(x, x));
    };
    const auto tanh_gelu = [&](Build cube, float coefficient, OutputVector* also_read = nullptr) {
        return [=](const Output<Node>& x) -> Output<Node> {
            auto inner = std::make_shared<op::v1::Add>(x, times(cube(x), coefficient));
            auto curve = std::make_shared<op::v0::Tanh>(times(inner, 0.7978845608f));
            if (also_read)
                also_read->push_back(curve);
            auto one_plus = std::make_shared<op::v1::Add>(curve, scalar(1.0f));
            return std::make_shared<op::v1::Multiply>(times(x, 0.5f), one_plus);
        };
    };
    const auto erf_gelu = [&](bool divide) {
        return [=](const Output<Node>& x) -> Output<Node> {
            const Output<Node> scaled = divide ? std::make_shared<op::v1::Divide>(x, scalar(1.4142135f))->output(0)
                                               : times(x, 0.70710678f)->output(0);
            auto one_plus = std::make_shared<op::v1::Add>(scalar(1.0f), std::make_shared<op::v0::Erf>(scaled));
            return times(std::make_shared<op::v1::Multiply>(x, one_plus), 0.5f);
        };
    };
    // (0.5 * x) * (1 - erf(-x * c)), as TensorFlow writes it.
    const auto negated_erf_gelu = [&](float c) {
        return [=](const Output<Node>& x) -> Output<Node> {
            auto curve = std::make_shared<op::v0::Erf>(times(std::make_shared<op::v0::Negative>(x), c));
            return std::make_shared<op::v1::Multiply>(times(x, 0.5f),
                                                      std::make_shared<op::v1::Subtract>(scalar(1.0f), curve));
        };
    };
    OutputVector curve_read;
    struct Case {
        std::string name;
        Build gelu;
        std::multiset<std::string> executed;
        OutputVector* extra_results = nullptr;
    };
    const std::vector<Case> cases = {
        {"tanh, power", tanh_gelu(cube_by_power, 0.044715f), {"MatMul"}},
        {"tanh, products", tanh_gelu(cube_by_products, 0.044715f), {"MatMul"}},
        {"erf, divided", erf_gelu(true), {"MatMul"}},
        {"erf, multiplied", erf_gelu(false), {"MatMul"}},
        {"one minus erf of the negation", negated_erf_gelu(0.70710678f), {"MatMul"}},
        {"one minus erf", negated_erf_gelu(-0.70710678f),
         {"MatMul", "Negative", "Multiply", "Erf", "Subtract", "Multiply", "Multiply"}},
        {"another coefficient", tanh_gelu(cube_by_power, 0.05f),
         {"MatMul", "Power", "Multiply", "Add", "Multiply", "Tanh", "Add", "Multiply", "Multiply"}},
        {"tanh read elsewhere", tanh_gelu(cube_by_power, 0.044715f, &curve_read),
         {"MatMul", "Power", "Multiply", "Add", "Multiply", "Tanh", "Add", "Multiply", "Multiply"}, &curve_read},
    };
    for (const bool open_rows : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + (open_rows ? ", open rows" : ""));
            curve_read.clear();
            // A product of rows [n, 24] reshaped to [1, n, 40] before the chain and back after it.
            auto x = named_input(open_rows ? PartialShape{Dimension::dynamic(), 24} : PartialShape{6, 24}, "x");
            auto product = std::make_shared<op::v0::MatMul>(x, weights({24, 40}, 3));
            auto rows = std::make_shared<op::v1::Reshape>(
                product, op::v0::Constant::create(element::i64, Shape{3}, {1, -1, 40}), false);
            auto back = std::make_shared<op::v1::Reshape>(
                c.gelu(rows), op::v0::Constant::create(element::i64, Shape{2}, {-1, 40}), false);
            OutputVector results{back};
            if (c.extra_results)
                results.insert(results.end(), c.extra_results->begin(), c.extra_results->end());
            auto model = std::make_shared<Model>(results, ParameterVector{x});
            on_each_isa([&] {
                const auto records = check_plan(model, {random_f32({6, 24}, 5)}, false);
                auto executed = types_with(records, Status::EXECUTED);
                executed.erase("Reshape");
                EXPECT_EQ(executed, c.executed);
            });
        }
    }
}
