// What the CPU plan makes of a model beyond one step per node: products and convolutions fused
// with their bias and activation, views instead of copies, element-wise steps written over their
// inputs, and the thread limits of a device's streams. Each path is checked against the
// interpreter, which runs every node on its own.
#include <gtest/gtest.h>

#include <array>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <set>
#include <string>

#include "cpu/execution_plan.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/op/avg_pool.hpp"
#include "quorvix/op/clamp.hpp"
#include "quorvix/op/group_conv.hpp"
#include "quorvix/op/loop.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/tensor_iterator.hpp"
#include "quorvix/op/transpose.hpp"
#include "quorvix/op/max_pool.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/mvn.hpp"
#include "quorvix/op/negative.hpp"
#include "quorvix/op/reduce_mean.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/result.hpp"
#include "quorvix/op/scaled_dot_product_attention.hpp"
#include "quorvix/op/gelu.hpp"
#include "quorvix/op/hswish.hpp"
#include "quorvix/op/sigmoid.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/subtract.hpp"
#include "quorvix/op/tanh.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "quorvix/runtime/profiling_info.hpp"
#include "isa_cap.hpp"
#include "plan_checks.hpp"
#include "test_runtime_util.hpp"

using namespace qx;
using namespace qx::test;
using cpu::ExecutionPlan;
using Status = ProfilingInfo::Status;

namespace {

// Activations after a product or convolution, and the operation each is.
enum class Act { none, relu, clamp, sigmoid, tanh, hswish, gelu, gelu_tanh };

Output<Node> activate(const Output<Node>& x, Act act) {
    switch (act) {
    case Act::relu:
        return std::make_shared<op::v0::Relu>(x);
    case Act::clamp:
        return std::make_shared<op::v0::Clamp>(x, -0.25, 0.5);
    case Act::sigmoid:
        return std::make_shared<op::v0::Sigmoid>(x);
    case Act::tanh:
        return std::make_shared<op::v0::Tanh>(x);
    case Act::hswish:
        return std::make_shared<op::v4::HSwish>(x);
    case Act::gelu:
        return std::make_shared<op::v0::Gelu>(x);
    case Act::gelu_tanh:
        return std::make_shared<op::v7::Gelu>(x, op::GeluApproximationMode::TANH);
    case Act::none:
        break;
    }
    return x;
}

// Runs `plan` of `model` in `state` on data of each shape in turn (later runs reuse what earlier
// ones made), made by make_data(shape, seed) with seeds counting up, and compares each with the
// interpreter.
template <class MakeData = decltype(&random_f32)>
void expect_runs_match(const ExecutionPlan& plan, ExecutionPlan::State& state, const Model& model,
                       const std::vector<Shape>& shapes, unsigned seed, MakeData make_data = &random_f32) {
    for (const Shape& shape : shapes) {
        SCOPED_TRACE("data " + shape.to_string());
        const TensorVector inputs{make_data(shape, seed++)};
        const TensorVector expected = reference(model, inputs);
        TensorVector outputs;
        plan.run(state, inputs, outputs);
        EXPECT_EQ(outputs.size(), 1u);
        if (outputs.size() == 1)
            expect_matches(outputs[0], expected[0], false);
    }
}

// Runs one plan of `model`, whose data has an open batch, on data of each batch size in turn
// (expect_runs_match); returns the plan's profiling records.
std::vector<ProfilingInfo> check_open_batch(const std::shared_ptr<Model>& model, Shape data,
                                            std::initializer_list<size_t> batches, unsigned seed) {
    ExecutionPlan plan(model->clone(), {true, 0});
    auto state = plan.make_state();
    std::vector<Shape> shapes;
    for (const size_t batch : batches) {
        data[0] = batch;
        shapes.push_back(data);
    }
    expect_runs_match(plan, *state, *model, shapes, seed);
    return plan.get_profiling_info(*state);
}

// A convolution (grouped when asked) of x by seeded weights, and a per-channel bias Add after it
// when asked.
Output<Node> convolution(const Output<Node>& x, const Shape& filters, bool grouped, const Strides& strides,
                         const CoordinateDiff& pads, const Strides& dilations, bool bias) {
    Output<Node> y;
    if (grouped)
        y = std::make_shared<op::v1::GroupConvolution>(x, weights(filters, 7), strides, pads, pads, dilations);
    else
        y = std::make_shared<op::v1::Convolution>(x, weights(filters, 7), strides, pads, pads, dilations);
    if (!bias)
        return y;
    Shape bias_shape(static_cast<size_t>(x.get_partial_shape().rank().get_length()) - 1, 1);
    bias_shape[0] = static_cast<size_t>(y.get_partial_shape()[1].get_length());
    return std::make_shared<op::v1::Add>(y, weights(bias_shape, 8));
}

}  // namespace

// MatMul by constant weights, then a per-channel bias of every broadcast form, then each
// activation: one step, equal to the separate nodes.
TEST(PlanFusion, ProductWithBiasAndActivation) {
    struct Case {
        Shape data;
        bool transpose_b;
        Shape bias;  // empty: no bias
        size_t N = 40;
    };
    // A single row of few columns (a classifier's last layer) runs on panels of its own width.
    const std::vector<Case> cases = {
        {{1, 24}, false, {40}},   {{5, 24}, true, {1, 40}}, {{2, 3, 24}, false, {1}},
        {{7, 24}, false, {}},     {{2, 1, 24}, true, {1, 1, 40}},
        {{1, 24}, false, {10}, 10}, {{1, 1, 24}, true, {1, 16}, 16}, {{1, 24}, false, {}, 12},
    };
    for (const Case& c : cases)
        for (Act act : {Act::none, Act::relu, Act::clamp, Act::sigmoid, Act::tanh, Act::hswish, Act::gelu,
                        Act::gelu_tanh}) {
            SCOPED_TRACE("data " + c.data.to_string() + " bias " + c.bias.to_string() + " act " +
                         std::to_string(static_cast<int>(act)));
            auto x = named_input(c.data, "x");
            const Shape w = c.transpose_b ? Shape{c.N, 24} : Shape{24, c.N};
            Output<Node> y = std::make_shared<op::v0::MatMul>(x, weights(w, 3), false, c.transpose_b);
            if (!c.bias.empty())
                y = std::make_shared<op::v1::Add>(weights(c.bias, 4), y);
            y = activate(y, act);
            auto model = std::make_shared<Model>(OutputVector{y}, ParameterVector{x});
            const auto records = check_plan(model, {random_f32(c.data, 5)}, false);
            EXPECT_EQ(types_with(records, Status::EXECUTED), (std::multiset<std::string>{"MatMul"}));
        }
}

// A product whose leading axes are dynamic (batch and sequence), its data's last axis known or
// not, fuses its bias and activation too, and one state runs it over row counts of each of the
// product's forms: a single row, a few, the panels' range, and beyond it.
TEST(PlanFusion, ProductOfDynamicRows) {
    for (const auto& [data, transpose_b] : {std::pair{PartialShape{-1, -1, 24}, false},
                                            std::pair{PartialShape{-1, -1, 24}, true},
                                            std::pair{PartialShape{-1, -1, -1}, false}}) {
        SCOPED_TRACE("data " + data.to_string() + (transpose_b ? ", weights N x K" : ", weights K x N"));
        auto x = named_input(data, "x");
        const Shape w = transpose_b ? Shape{40, 24} : Shape{24, 40};
        auto product = std::make_shared<op::v0::MatMul>(x, weights(w, 3), false, transpose_b);
        auto y = std::make_shared<op::v0::Relu>(std::make_shared<op::v1::Add>(product, weights({40}, 4)));
        auto model = std::make_shared<Model>(OutputVector{y}, ParameterVector{x});
        ExecutionPlan plan(model->clone(), {true, 0});
        auto state = plan.make_state();
        expect_runs_match(plan, *state, *model,
                          {{1, 1, 24}, {2, 7, 24}, {1, 1100, 24}, {3, 5, 24}, {0, 4, 24}, {1, 1, 24}}, 5);
        EXPECT_EQ(types_with(plan.get_profiling_info(*state), Status::EXECUTED),
                  (std::multiset<std::string>{"MatMul"}));
        if (data[2].is_dynamic()) {
            TensorVector outputs;
            EXPECT_THROW(plan.run(*state, {random_f32({2, 3, 23}, 1)}, outputs), Exception);
        }
    }
}

// A product, its bias and the Add of a residual (either operand) are one step, at static and at
// open shapes, and so is each activation after that Add: the plan's steps are those without the
// activation. Where open axes that agreed at compile time broadcast on a run (the residual the
// data's axes swapped), the step takes the Add and the activation apart and still equals the
// separate nodes. The same where the product runs on the rows flattened to two axes and a Reshape
// to the data's shape (computed on each run, as exporters write it) comes before the Add. An Add
// whose sum is read elsewhere too leaves the activation a step of its own.
TEST(PlanFusion, ProductWithResidualAddAndActivation) {
    struct Case {
        PartialShape data;
        bool swapped, residual_first, flattened;
        std::vector<Shape> runs;
    };
    const std::vector<Case> cases = {
        {{2, 3, 24}, false, false, false, {{2, 3, 24}}},
        {{-1, -1, 24}, false, true, false, {{1, 1, 24}, {2, 7, 24}, {1, 300, 24}, {0, 4, 24}, {3, 5, 24}}},
        {{-1, -1, 24}, true, false, false, {{2, 2, 24}, {1, 5, 24}, {3, 3, 24}, {4, 1, 24}}},
        {{2, 3, 24}, false, true, true, {{2, 3, 24}}},
        {{-1, -1, 24}, false, false, true, {{1, 1, 24}, {2, 7, 24}, {1, 300, 24}, {0, 4, 24}}},
        {{-1, -1, 24}, true, true, true, {{2, 2, 24}, {1, 5, 24}, {3, 3, 24}}},
    };
    const auto plan_steps = [](const Case& c, Act act, bool sum_read_too) {
        auto x = named_input(c.data, "x");
        Output<Node> residual = std::make_shared<op::v0::Sigmoid>(x);
        if (c.swapped)
            residual = std::make_shared<op::v1::Transpose>(
                residual, op::v0::Constant::create(element::i64, Shape{3}, {1, 0, 2}));
        Output<Node> rows = x;
        if (c.flattened)
            rows = std::make_shared<op::v1::Reshape>(x, op::v0::Constant::create(element::i64, Shape{2}, {-1, 24}),
                                                     false);
        Output<Node> y = std::make_shared<op::v0::MatMul>(rows, weights({24, 24}, 3));
        y = std::make_shared<op::v1::Add>(y, weights({24}, 4));
        if (c.flattened)
            y = std::make_shared<op::v1::Reshape>(y, std::make_shared<op::v3::ShapeOf>(x), false);
        y = c.residual_first ? std::make_shared<op::v1::Add>(residual, y) : std::make_shared<op::v1::Add>(y, residual);
        OutputVector outputs{activate(y, act)};
        if (sum_read_too)
            outputs.push_back(y);
        auto model = std::make_shared<Model>(outputs, ParameterVector{x});
        ExecutionPlan plan(model->clone(), {true, 0});
        auto state = plan.make_state();
        for (size_t i = 0; i < c.runs.size(); ++i) {
            SCOPED_TRACE("data " + c.runs[i].to_string());
            const TensorVector inputs{random_f32(c.runs[i], static_cast<unsigned>(5 + i))};
            const TensorVector expected = reference(*model, inputs);
            TensorVector results;
            plan.run(*state, inputs, results);
            EXPECT_EQ(results.size(), expected.size());
            for (size_t k = 0; k < std::min(results.size(), expected.size()); ++k)
                expect_matches(results[k], expected[k], false);
        }
        return types_with(plan.get_profiling_info(*state), Status::EXECUTED);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("data " + c.data.to_string() + (c.swapped ? ", residual of swapped axes" : "") +
                     (c.flattened ? ", product of flattened rows" : ""));
        const auto without = plan_steps(c, Act::none, false);
        EXPECT_EQ(without.count("Add"), 0u);
        for (Act act : {Act::relu, Act::clamp, Act::sigmoid, Act::tanh, Act::hswish, Act::gelu, Act::gelu_tanh}) {
            SCOPED_TRACE("act " + std::to_string(static_cast<int>(act)));
            EXPECT_EQ(plan_steps(c, act, false), without);
        }
        auto separate = without;
        separate.insert("Tanh");
        EXPECT_EQ(plan_steps(c, Act::tanh, true), separate);
    }
}

// MVN over trailing axes, a Multiply by a constant along the last axis and an optional Add of
// another (layer normalization): one step, equal to the separate nodes; other axes or a scale
// that varies along another axis stay separate steps. With open leading axes (batch and
// sequence) the same, one state running several shapes, where the normalized axes are static.
TEST(PlanFusion, NormalizationWithScaleAndBias) {
    struct Case {
        std::vector<int64_t> axes;
        Shape scale, bias;  // bias empty: none
        bool fused, fused_open;
    };
    const std::vector<Case> cases = {
        {{-1}, {13}, {13}, true, true},   {{1, 2}, {1, 1, 13}, {}, true, false}, {{2}, {1}, {13}, true, true},
        {{1}, {13}, {13}, false, false},  {{2}, {6, 1}, {}, false, false},
    };
    for (const Case& c : cases)
        for (const bool open : {false, true}) {
            SCOPED_TRACE("scale " + c.scale.to_string() + " bias " + c.bias.to_string() + (open ? " open" : ""));
            auto x = named_input(open ? PartialShape{-1, -1, 13} : PartialShape{2, 6, 13}, "x");
            Output<Node> y = std::make_shared<op::v6::MVN>(
                x, op::v0::Constant::create(element::i64, Shape{c.axes.size()}, c.axes), true, 1e-5f,
                op::MVNEpsMode::INSIDE_SQRT);
            y = std::make_shared<op::v1::Multiply>(y, weights(c.scale, 3));
            if (!c.bias.empty())
                y = std::make_shared<op::v1::Add>(weights(c.bias, 4), y);
            auto model = std::make_shared<Model>(OutputVector{y}, ParameterVector{x});
            const auto data = [](const Shape& shape, unsigned seed) {
                Tensor t = random_f32(shape, seed);
                for (size_t i = 0; i < t.get_size(); i += 5)
                    t.data<float>()[i] += 100.0f;  // rows far from zero in places
                return t;
            };
            std::vector<ProfilingInfo> records;
            if (!open) {
                records = check_plan(model, {data({2, 6, 13}, 5)}, false);
            } else {
                ExecutionPlan plan(model->clone(), {true, 0});
                auto state = plan.make_state();
                std::vector<Shape> shapes;
                for (const Shape& shape : {Shape{2, 6, 13}, Shape{1, 1, 13}, Shape{3, 6, 13}, Shape{0, 6, 13}})
                    if (c.scale.size() < 2 || c.scale[0] == 1 || shape[1] == c.scale[0])
                        shapes.push_back(shape);  // a scale along axis 1 fixes its size
                expect_runs_match(plan, *state, *model, shapes, 5, data);
                records = plan.get_profiling_info(*state);
            }
            const auto executed = types_with(records, Status::EXECUTED);
            EXPECT_EQ(executed.size() == 1, open ? c.fused_open : c.fused);
            EXPECT_EQ(executed.count("MVN"), 1u);
        }
}

// The epilogue treats NaN, infinities and signed zeros as the operations do: an elementwise
// chain after a product of special values.
TEST(PlanFusion, EpilogueKeepsSpecialValues) {
    for (Act act : {Act::relu, Act::clamp, Act::sigmoid, Act::tanh, Act::hswish, Act::gelu, Act::gelu_tanh}) {
        auto x = named_input(Shape{4, 6}, "x");
        // Identity weights: the product passes the special values through unchanged.
        Tensor identity(element::f32, Shape{6, 6});
        for (size_t i = 0; i < 36; ++i)
            identity.data<float>()[i] = i % 7 == 0 ? 1.0f : 0.0f;
        auto product = std::make_shared<op::v0::MatMul>(x, std::make_shared<op::v0::Constant>(identity));
        auto y = activate(std::make_shared<op::v1::Add>(product, weights({6}, 2)), act);
        auto model = std::make_shared<Model>(OutputVector{y}, ParameterVector{x});
        Tensor data = special_values({4, 6}, 1);
        // A product with infinities makes NaN from 0 * inf: keep them out of the off-diagonal sums.
        for (size_t i = 0; i < data.get_size(); ++i)
            if (std::isinf(data.data<float>()[i]))
                data.data<float>()[i] = 1e30f;
        check_plan(model, {data}, true);
    }
}

// An Add of two values followed by a Relu (a residual connection): one step over the same and
// broadcast shapes, NaN, infinities and signed zeros as the separate nodes give them; an Add whose
// sum is read elsewhere too keeps its own step.
TEST(PlanFusion, AddWithRelu) {
    for (const Shape& other : {Shape{2, 3, 5, 7}, Shape{1, 3, 1, 1}, Shape{7}})
        for (const bool shared : {false, true}) {
            SCOPED_TRACE("other " + other.to_string() + (shared ? " shared" : ""));
            auto x = named_input({2, 3, 5, 7}, "x");
            auto z = named_input(other, "z");
            auto sum = std::make_shared<op::v1::Add>(x, z);
            OutputVector results{std::make_shared<op::v0::Relu>(sum)};
            if (shared)
                results.push_back(std::make_shared<op::v0::Negative>(sum));
            auto model = std::make_shared<Model>(results, ParameterVector{x, z});
            const auto records = check_plan(model, {special_values({2, 3, 5, 7}, 1), special_values(other, 2)}, true);
            EXPECT_EQ(types_with(records, Status::EXECUTED).count("Relu"), shared ? 1u : 0u);
        }
}

// Convolutions and group convolutions (grouped and depthwise) with pads, strides and
// dilations, a bias and an activation (HSwish and Gelu over each stored piece), on all threads and
// on two.
TEST(PlanFusion, ConvolutionWithBiasAndActivation) {
    struct Case {
        Shape data, filters;
        bool grouped;
        Strides strides, dilations;
        CoordinateDiff pads;
    };
    const std::vector<Case> cases = {
        {{1, 3, 9, 9}, {4, 3, 3, 3}, false, {1, 1}, {1, 1}, {1, 1}},
        {{4, 3, 8, 7}, {5, 3, 3, 2}, false, {2, 1}, {1, 2}, {0, 1}},
        {{2, 4, 6, 6}, {2, 3, 2, 3, 3}, true, {1, 1}, {1, 1}, {1, 1}},
        {{3, 4, 7, 7}, {4, 1, 1, 3, 3}, true, {1, 1}, {1, 1}, {1, 1}},
        {{2, 2, 10}, {3, 2, 3}, false, {1}, {1}, {1}},
        {{1, 20, 7, 45}, {20, 1, 1, 5, 5}, true, {1, 1}, {1, 1}, {2, 2}},  // depthwise, wide rows
    };
    for (const Case& c : cases)
        for (Act act : {Act::none, Act::relu, Act::clamp, Act::hswish, Act::gelu}) {
            for (bool bias : {false, true}) {
                if (!bias && act == Act::none)
                    continue;
                SCOPED_TRACE("data " + c.data.to_string() + " act " + std::to_string(static_cast<int>(act)) +
                             (bias ? " with bias" : ""));
                auto x = named_input(c.data, "x");
                Output<Node> y = activate(convolution(x, c.filters, c.grouped, c.strides, c.pads, c.dilations, bias), act);
                auto model = std::make_shared<Model>(OutputVector{y}, ParameterVector{x});
                const TensorVector inputs{random_f32(c.data, 9)};
                run_with_threads(2, [&] { check_plan(model, inputs, false); });
                const auto records = check_plan(model, inputs, false);
                EXPECT_EQ(types_with(records, Status::EXECUTED).size(), 1u);
            }
        }
}

// A convolution's chain with a residual connection (conv, bias, Add of another value of its
// shape, activation) is one step, equal to the separate nodes, for each way the convolution runs:
// the direct kernel, im2col tiles, 1x1 in place, small images on the product's rows, strided 1x1,
// groups and depthwise; on all threads and on three. The other value may be the convolution's own
// data. An activation before the Add, or a value that broadcasts, keeps the Add a step of its own.
TEST(PlanFusion, ConvolutionWithResidualAdd) {
    struct Case {
        Shape data, filters;
        bool grouped;
        Strides strides, dilations;
        CoordinateDiff pads;
    };
    const std::vector<Case> cases = {
        {{1, 8, 20, 21}, {8, 8, 3, 3}, false, {1, 1}, {1, 1}, {1, 1}},          // direct
        {{2, 5, 9, 13}, {7, 5, 3, 2}, false, {1, 2}, {2, 1}, {2, 1}},           // dilated, strided
        {{1, 200, 7, 7}, {64, 200, 1, 1}, false, {1, 1}, {1, 1}, {0, 0}},       // rows, in place
        {{3, 24, 7, 7}, {64, 24, 3, 3}, false, {1, 1}, {1, 1}, {1, 1}},         // rows, stacked images
        {{1, 161, 13, 13}, {48, 161, 1, 1}, false, {2, 2}, {1, 1}, {0, 0}},     // strided 1x1
        {{2, 16, 11, 10}, {24, 16, 1, 1}, false, {1, 1}, {1, 1}, {0, 0}},       // 1x1 tiles
        {{2, 6, 7, 9}, {3, 4, 2, 3, 3}, true, {1, 1}, {1, 1}, {1, 1}},          // groups
        {{1, 12, 9, 8}, {12, 1, 1, 3, 3}, true, {1, 1}, {1, 1}, {1, 1}},        // depthwise
        {{2, 3, 17}, {3, 3, 3}, false, {1}, {1}, {1}},                          // 1-D
    };
    for (const Case& c : cases)
        for (Act act : {Act::none, Act::relu, Act::sigmoid})
            for (bool bias : {false, true}) {
                SCOPED_TRACE("data " + c.data.to_string() + " act " + std::to_string(static_cast<int>(act)) +
                             (bias ? " with bias" : ""));
                auto x = named_input(c.data, "x");
                Output<Node> y = convolution(x, c.filters, c.grouped, c.strides, c.pads, c.dilations, bias);
                // The data itself where the shapes allow, as in an identity shortcut.
                const bool shortcut = y.get_shape() == c.data;
                auto z = named_input(y.get_shape(), "z");
                y = activate(std::make_shared<op::v1::Add>(shortcut && bias ? Output<Node>(x) : Output<Node>(z), y), act);
                auto model = std::make_shared<Model>(OutputVector{y}, ParameterVector{x, z});
                const TensorVector inputs{random_f32(c.data, 9), special_values(y.get_shape(), 10)};
                run_with_threads(3, [&] { check_plan(model, inputs, false); });
                const auto records = check_plan(model, inputs, false);
                EXPECT_EQ(types_with(records, Status::EXECUTED).size(), 1u);
            }
    {
        SCOPED_TRACE("both branches convolutions (a projection shortcut)");
        auto x = named_input({1, 8, 10, 10}, "x");
        const auto branch = [&](Shape filters, unsigned seed) {
            const CoordinateDiff pads{static_cast<std::ptrdiff_t>(filters[2] / 2), static_cast<std::ptrdiff_t>(filters[3] / 2)};
            auto conv = std::make_shared<op::v1::Convolution>(x, weights(filters, seed), Strides{1, 1}, pads, pads,
                                                              Strides{1, 1});
            return std::make_shared<op::v1::Add>(conv, weights({1, 16, 1, 1}, seed + 1));
        };
        auto y = std::make_shared<op::v0::Relu>(std::make_shared<op::v1::Add>(branch({16, 8, 3, 3}, 3), branch({16, 8, 1, 1}, 5)));
        auto model = std::make_shared<Model>(OutputVector{y}, ParameterVector{x});
        const auto records = check_plan(model, {random_f32({1, 8, 10, 10}, 9)}, false);
        EXPECT_EQ(types_with(records, Status::EXECUTED).size(), 2u);
    }
    for (const bool relu_first : {true, false}) {
        const Shape other = relu_first ? Shape{1, 8, 10, 10} : Shape{1, 8, 1, 10};
        SCOPED_TRACE(relu_first ? "Relu before the Add" : "a value that broadcasts");
        auto x = named_input({1, 8, 10, 10}, "x");
        auto z = named_input(other, "z");
        Output<Node> y = std::make_shared<op::v1::Convolution>(x, weights({8, 8, 3, 3}, 7), Strides{1, 1},
                                                               CoordinateDiff{1, 1}, CoordinateDiff{1, 1}, Strides{1, 1});
        y = std::make_shared<op::v1::Add>(y, weights({1, 8, 1, 1}, 8));
        if (relu_first)
            y = std::make_shared<op::v0::Relu>(y);
        y = std::make_shared<op::v1::Add>(y, z);
        auto model = std::make_shared<Model>(OutputVector{y}, ParameterVector{x, z});
        const auto records = check_plan(model, {random_f32({1, 8, 10, 10}, 9), random_f32(other, 10)}, false);
        EXPECT_EQ(types_with(records, Status::EXECUTED).count("Add"), 1u);
    }
}

// A 2-D convolution's chain that ends in a max pooling over 2x2 windows at stride 2 is one step
// (odd sizes drop their last row and column), v1 or v8 with unread indices; another window,
// padding or rounding that keeps the last row, read indices, or an activation other than a
// comparison leave the pooling a step of its own.
TEST(PlanFusion, ConvolutionWithMaxPooling) {
    struct Case {
        Shape data;
        Act act;
        Shape kernel, pads_end;
        op::RoundingType rounding;
        bool v8, indices_read;
        size_t steps;
    };
    const Shape two{2, 2}, zero{0, 0};
    const auto floor = op::RoundingType::FLOOR, ceil = op::RoundingType::CEIL;
    const std::vector<Case> cases = {
        {{2, 3, 9, 11}, Act::relu, two, zero, floor, false, false, 1},
        {{1, 5, 8, 10}, Act::none, two, zero, ceil, false, false, 1},
        {{1, 5, 7, 35}, Act::clamp, two, zero, floor, true, false, 1},
        {{1, 3, 9, 11}, Act::relu, two, zero, ceil, false, false, 2},
        {{1, 3, 9, 11}, Act::relu, Shape{3, 3}, zero, floor, false, false, 2},
        {{1, 3, 8, 8}, Act::relu, two, Shape{1, 1}, floor, false, false, 2},
        {{1, 3, 8, 8}, Act::relu, two, zero, floor, true, true, 2},
        {{1, 3, 8, 8}, Act::sigmoid, two, zero, floor, false, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("data " + c.data.to_string() + " act " + std::to_string(static_cast<int>(c.act)) + " kernel " +
                     c.kernel.to_string());
        auto x = named_input(c.data, "x");
        Output<Node> y = std::make_shared<op::v1::Convolution>(x, weights({12, c.data[1], 3, 3}, 7), Strides{1, 1},
                                                               CoordinateDiff{1, 1}, CoordinateDiff{1, 1}, Strides{1, 1});
        y = activate(std::make_shared<op::v1::Add>(y, weights({1, 12, 1, 1}, 8)), c.act);
        OutputVector results;
        if (c.v8) {
            auto pool = std::make_shared<op::v8::MaxPool>(y, Strides{2, 2}, Strides{1, 1}, zero, c.pads_end, c.kernel,
                                                          c.rounding);
            results = c.indices_read ? pool->outputs() : OutputVector{pool->output(0)};
        } else {
            results = {std::make_shared<op::v1::MaxPool>(y, Strides{2, 2}, zero, c.pads_end, c.kernel, c.rounding)};
        }
        auto model = std::make_shared<Model>(results, ParameterVector{x});
        Tensor data = random_f32(c.data, 9);
        data.data<float>()[data.get_size() / 2] = std::numeric_limits<float>::quiet_NaN();
        run_with_threads(3, [&] { check_plan(model, {data}, false); });
        const auto records = check_plan(model, {data}, false);
        EXPECT_EQ(types_with(records, Status::EXECUTED).size(), c.steps);
    }
}

// Models from frameworks leave the batch open: a convolution with its bias, activation and max
// pooling, and the residual Add + Relu after it, are still fused steps, each run taking its
// batch from the data (none, one, several) under each instruction set. A convolution with
// nothing after it (a paddle GoogLeNet's) is the plan's convolution step too.
TEST(PlanFusion, ConvolutionsOfAnOpenBatch) {
    enum class After { pool, residual, nothing };
    struct Case {
        PartialShape data;
        Shape filters;
        bool grouped;
        After after;
    };
    const std::vector<Case> cases = {
        {{-1, 3, 9, 11}, {4, 3, 3, 3}, false, After::pool},
        {{-1, 4, 7, 7}, {4, 1, 1, 3, 3}, true, After::residual},
        {{-1, 4, 10}, {4, 4, 3}, false, After::residual},
        {{-1, 3, 9, 11}, {5, 3, 3, 3}, false, After::nothing},
        {{-1, 4, 7, 7}, {4, 1, 1, 3, 3}, true, After::nothing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("data " + c.data.to_string());
        auto x = named_input(c.data, "x");
        const size_t spatial = c.data.size() - 2;
        const Strides ones(spatial, 1);
        const CoordinateDiff pads(spatial, 1);
        const bool bare = c.after == After::nothing;
        Output<Node> y = convolution(x, c.filters, c.grouped, ones, pads, ones, !bare);
        if (!bare)
            y = std::make_shared<op::v0::Relu>(y);
        if (c.after == After::pool)
            y = std::make_shared<op::v1::MaxPool>(y, Strides{2, 2}, Shape{0, 0}, Shape{0, 0}, Shape{2, 2});
        else if (c.after == After::residual)
            y = std::make_shared<op::v0::Relu>(std::make_shared<op::v1::Add>(y, x));
        auto model = std::make_shared<Model>(OutputVector{y}, ParameterVector{x});
        for (const auto isa : vector_isas()) {
            SCOPED_TRACE("isa " + std::to_string(static_cast<int>(isa)));
            const IsaCap cap(isa);
            const auto records = check_open_batch(model, c.data.get_min_shape(), {1, 3, 0, 2}, 3);
            const auto executed = types_with(records, Status::EXECUTED);
            EXPECT_EQ(executed.size(), c.after == After::residual ? 2u : 1u);
            EXPECT_EQ(executed.count("Relu"), 0u);
            for (const auto& record : records) {
                if (record.status == Status::EXECUTED && record.node_type.find("Convolution") != std::string::npos) {
                    EXPECT_EQ(record.exec_type, "conv_f32");
                }
            }
        }
    }
}

// A residual Add after a convolution whose data and other value both have an open batch joins the
// convolution's step (its Relu too), for the one convolution kernels and the run of a 1x1, a
// depthwise and a 1x1 layer. Runs where the batches agree take the residual in the epilogue; runs
// where one side holds one image and the other several (the Add broadcasts) go image by image;
// all equal the interpreter under each instruction set, on one thread and on three.
TEST(PlanFusion, ResidualAddOfAnOpenBatch) {
    struct Case {
        Shape data, filters;  // data of batch 1
        bool grouped, three_layers;
        size_t pad;
    };
    const std::vector<Case> cases = {
        {{1, 16, 11, 10}, {24, 16, 1, 1}, false, false, 0},  // 1x1 tiles
        {{1, 8, 9, 13}, {8, 8, 3, 3}, false, false, 1},      // direct
        {{1, 12, 9, 8}, {12, 1, 1, 3, 3}, true, false, 1},   // depthwise
        {{1, 8, 64, 128}, {64, 8, 1, 1}, false, true, 0},    // 1x1, depthwise, 1x1 as one step
    };
    const std::vector<std::pair<size_t, size_t>> batches = {{2, 2}, {1, 3}, {3, 1}, {0, 1}, {1, 0}, {1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("data " + c.data.to_string() + (c.three_layers ? ", three layers" : ""));
        PartialShape open_data(c.data);
        open_data[0] = Dimension::dynamic();
        auto x = named_input(open_data, "x");
        const Strides ones{1, 1};
        const CoordinateDiff pads(2, static_cast<std::ptrdiff_t>(c.pad));
        Output<Node> y = convolution(x, c.filters, c.grouped, ones, pads, ones, true);
        if (c.three_layers) {
            y = activate(convolution(activate(y, Act::relu), {64, 1, 1, 3, 3}, true, ones, {1, 1}, ones, true),
                         Act::clamp);
            y = convolution(y, {8, 64, 1, 1}, false, ones, {0, 0}, ones, true);
        }
        PartialShape open_result = y.get_partial_shape();
        auto z = named_input(open_result, "z");
        y = std::make_shared<op::v0::Relu>(std::make_shared<op::v1::Add>(z, y));
        auto model = std::make_shared<Model>(OutputVector{y}, ParameterVector{x, z});
        for (const auto isa : vector_isas()) {
            SCOPED_TRACE("isa " + std::to_string(static_cast<int>(isa)));
            const IsaCap cap(isa);
            for (const size_t threads : {1, 3})
                run_with_threads(threads, [&] {
                    ExecutionPlan plan(model->clone(), {true, 0});
                    auto state = plan.make_state();
                    unsigned seed = 11;
                    for (const auto& [data_batch, residual_batch] : batches) {
                        SCOPED_TRACE("batches " + std::to_string(data_batch) + ", " + std::to_string(residual_batch) +
                                     " on " + std::to_string(threads) + " threads");
                        Shape data = c.data, other = open_result.get_min_shape();
                        data[0] = data_batch;
                        other[0] = residual_batch;
                        const TensorVector inputs{random_f32(data, seed++), special_values(other, seed++)};
                        const TensorVector expected = reference(*model, inputs);
                        TensorVector outputs;
                        plan.run(*state, inputs, outputs);
                        ASSERT_EQ(outputs.size(), 1u);
                        expect_matches(outputs[0], expected[0], false);
                    }
                    EXPECT_EQ(types_with(plan.get_profiling_info(*state), Status::EXECUTED).size(), 1u);
                });
        }
    }
}

// The plan of `model` equal to the interpreter under each instruction set, on data of `shape` or,
// where `open`, at batches 1, 3, 0 and 2; `steps` of it executed.
void expect_steps_everywhere(const std::shared_ptr<Model>& model, const Shape& shape, bool open, size_t steps) {
    for (const auto isa : vector_isas()) {
        SCOPED_TRACE("isa " + std::to_string(static_cast<int>(isa)));
        const IsaCap cap(isa);
        const auto records = open ? check_open_batch(model, shape, {1, 3, 0, 2}, 5)
                                  : check_plan(model, {random_f32(shape, 5)}, false);
        EXPECT_EQ(types_with(records, Status::EXECUTED).size(), steps);
    }
}

// A 1x1 convolution with its bias and activation, and the depthwise convolution that alone reads
// the result with its own: one step where the result in between is large (64 channels of 64x128),
// at a static batch and an open one, under each instruction set, equal to the separate nodes. Where
// a second reader (a model result) needs the 1x1 layer's result, the two stay steps apart.
TEST(PlanFusion, PointwiseThenDepthwiseConvolution) {
    for (const auto& [open, read_between] : {std::pair{false, false}, {true, false}, {false, true}}) {
        SCOPED_TRACE(std::string(open ? "open batch" : "batch 1") + (read_between ? ", read between" : ""));
        const PartialShape data{open ? Dimension::dynamic() : Dimension(1), 8, 64, 128};
        auto x = named_input(data, "x");
        const Strides ones{1, 1}, twos{2, 2};
        auto middle = activate(convolution(x, {64, 8, 1, 1}, false, ones, {0, 0}, ones, true), Act::relu);
        auto y = activate(convolution(middle, {64, 1, 1, 3, 3}, true, twos, {1, 1}, ones, true), Act::clamp);
        OutputVector results{y};
        if (read_between)
            results.push_back(middle);
        auto model = std::make_shared<Model>(results, ParameterVector{x});
        expect_steps_everywhere(model, {1, 8, 64, 128}, open, read_between ? 2 : 1);
    }
}

// A depthwise convolution with its bias and activation, and the 1x1 convolution that alone reads
// the result with its bias, the residual Add and the activation after it: one step where the
// result in between is large (24 channels of 128x128 at stride 1 with the residual, 96 of 64x64 at
// stride 2 without), at a static batch and an open one, under each instruction set, equal to the
// separate nodes. Where a second reader (a model result) needs the depthwise layer's result, it
// stays a step of its own and the 1x1 layer another with its residual.
TEST(PlanFusion, DepthwiseThenPointwiseConvolution) {
    struct Case {
        bool open, read_between;
        size_t channels, outputs, stride;
    };
    const std::vector<Case> cases = {
        {false, false, 24, 24, 1},
        {true, false, 24, 24, 1},
        {false, true, 24, 24, 1},
        {true, false, 96, 24, 2},
    };
    for (const Case& c : cases) {
        const bool residual = c.stride == 1;
        SCOPED_TRACE(std::string(c.open ? "open batch" : "batch 1") + (c.read_between ? ", read between" : "") +
                     ", stride " + std::to_string(c.stride));
        const PartialShape data{c.open ? Dimension::dynamic() : Dimension(1), Dimension(int64_t(c.channels)), 128, 128};
        auto x = named_input(data, "x");
        const Strides ones{1, 1}, strides{c.stride, c.stride};
        auto middle =
            activate(convolution(x, {c.channels, 1, 1, 3, 3}, true, strides, {1, 1}, ones, true), Act::clamp);
        Output<Node> y = convolution(middle, {c.outputs, c.channels, 1, 1}, false, ones, {0, 0}, ones, true);
        if (residual)
            y = activate(std::make_shared<op::v1::Add>(y, x), Act::relu);
        OutputVector results{y};
        if (c.read_between)
            results.push_back(middle);
        auto model = std::make_shared<Model>(results, ParameterVector{x});
        expect_steps_everywhere(model, {1, c.channels, 128, 128}, c.open, c.read_between ? 2 : 1);
    }
}

// A 1x1 convolution, the depthwise convolution after it and the 1x1 convolution after that (with
// the residual Add), each with its bias and activation: one step where the first two form a pair
// (64 channels of 64x128 in between), at a static batch and an open one, under each instruction
// set, equal to the separate nodes. Where a second reader needs the depthwise layer's result, the
// first two are a pair and the last a step of its own.
TEST(PlanFusion, PointwiseDepthwisePointwiseConvolution) {
    for (const auto& [open, read_between] : {std::pair{false, false}, {true, false}, {false, true}}) {
        SCOPED_TRACE(std::string(open ? "open batch" : "batch 1") + (read_between ? ", read between" : ""));
        const PartialShape data{open ? Dimension::dynamic() : Dimension(1), 8, 64, 128};
        auto x = named_input(data, "x");
        const Strides ones{1, 1};
        auto expanded = activate(convolution(x, {64, 8, 1, 1}, false, ones, {0, 0}, ones, true), Act::relu);
        auto middle = activate(convolution(expanded, {64, 1, 1, 3, 3}, true, ones, {1, 1}, ones, true), Act::clamp);
        auto projected = convolution(middle, {8, 64, 1, 1}, false, ones, {0, 0}, ones, true);
        OutputVector results{std::make_shared<op::v1::Add>(projected, x)};
        if (read_between)
            results.push_back(middle);
        auto model = std::make_shared<Model>(results, ParameterVector{x});
        expect_steps_everywhere(model, {1, 8, 64, 128}, open, read_between ? 2 : 1);
    }
}

// Convolutions whose image sizes are open (as framework front ends convert models) run as the
// plan's convolution step with their bias and activation, one step per image size met (sizes
// beyond the few kept are made again when they come back), and equal the interpreter at every
// size and batch. A residual Add stays a step of its own; data that no window fits is refused.
TEST(PlanFusion, ConvolutionsOfOpenImageSizes) {
    struct Case {
        PartialShape data;
        Shape filters;
        bool grouped, residual;
    };
    const std::vector<Case> cases = {
        {{-1, -1, -1, -1}, {5, 3, 3, 3}, false, false},
        {{-1, 4, -1, -1}, {4, 1, 1, 3, 3}, true, false},
        {{-1, 4, -1}, {4, 4, 3}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("data " + c.data.to_string());
        auto x = named_input(c.data, "x");
        const size_t spatial = c.data.size() - 2;
        const Strides strides(spatial, c.residual ? 1 : 2), ones(spatial, 1);
        Output<Node> y = convolution(x, c.filters, c.grouped, strides, CoordinateDiff(spatial, 1), ones, true);
        if (c.residual)
            y = std::make_shared<op::v1::Add>(y, x);
        y = std::make_shared<op::v0::Relu>(y);
        auto model = std::make_shared<Model>(OutputVector{y}, ParameterVector{x});
        const size_t channels = c.grouped ? c.filters[0] : c.filters[1];
        std::vector<Shape> shapes;
        for (const auto& [batch, height, width] : std::vector<std::array<size_t, 3>>{
                 {1, 9, 11}, {2, 9, 11}, {1, 16, 8}, {1, 5, 5}, {3, 20, 7}, {1, 1, 1}, {1, 6, 6}, {2, 9, 11}}) {
            Shape shape{batch, channels, height};
            if (spatial == 2)
                shape.push_back(width);
            shapes.push_back(shape);
        }
        for (const auto isa : vector_isas()) {
            SCOPED_TRACE("isa " + std::to_string(static_cast<int>(isa)));
            const IsaCap cap(isa);
            ExecutionPlan plan(model->clone(), {true, 0});
            auto state = plan.make_state();
            expect_runs_match(plan, *state, *model, shapes, 5);
            std::multiset<std::string> executed;
            for (const auto& record : plan.get_profiling_info(*state)) {
                if (record.status != Status::EXECUTED)
                    continue;
                executed.insert(record.node_type);
                if (record.node_type.find("Convolution") != std::string::npos) {
                    EXPECT_EQ(record.exec_type, "conv_f32");
                }
            }
            EXPECT_EQ(executed.size(), c.residual ? 2u : 1u);
        }
    }
    // A window larger than the padded image: the operation's own refusal.
    auto x = named_input(PartialShape{-1, 3, -1, -1}, "x");
    auto y = std::make_shared<op::v0::Relu>(
        convolution(x, {2, 3, 5, 5}, false, Strides{1, 1}, CoordinateDiff{0, 0}, Strides{1, 1}, true));
    ExecutionPlan plan(std::make_shared<Model>(OutputVector{y}, ParameterVector{x}), {true, 0});
    auto state = plan.make_state();
    TensorVector outputs;
    EXPECT_THROW(plan.run(*state, {random_f32({1, 3, 4, 4}, 1)}, outputs), Exception);
}

// The excitation of a squeeze-and-excitation block, x * s with s a value per channel, read by a
// 1x1 convolution alone: one step (the filters scaled per call) where the filters hold at most an
// eighth of an image's values, with the convolution's bias, Relu, residual Add or max pooling after it, s shared
// by the images or one set per image (the block's own pooling of x), either operand of the
// Multiply, under each instruction set (the product's paths and the pointwise kernel), on all
// threads and on three. Larger filters, a scale that varies along the plane, a wider window, or a
// product read by another node keep the Multiply a step of its own.
TEST(PlanFusion, ConvolutionOfExcitedChannels) {
    enum class After { bias, relu, residual, pool };
    enum class Scale { shared, per_image, along_rows };
    struct Case {
        PartialShape data;
        size_t out_channels, window;
        Scale scale;
        bool scale_first;
        After after;
        size_t steps;  // with the pooling and sigmoid of a per-image scale
    };
    const std::vector<Case> cases = {
        {{1, 72, 28, 28}, 40, 1, Scale::shared, true, After::bias, 1},
        {{1, 64, 24, 24}, 64, 1, Scale::per_image, false, After::residual, 3},
        {{2, 24, 12, 11}, 16, 1, Scale::per_image, true, After::relu, 3},
        {{2, 16, 8, 8}, 8, 1, Scale::shared, false, After::pool, 1},
        {{3, 16, 100}, 12, 1, Scale::shared, true, After::relu, 1},
        {{-1, 16, 12, 12}, 16, 1, Scale::per_image, true, After::residual, 3},  // the Add at an open batch too
        {{-1, 16, 12, 12}, 12, 1, Scale::shared, false, After::bias, 1},
        // Not taken:
        {{1, 24, 12, 11}, 17, 1, Scale::shared, true, After::bias, 2},  // filters above an eighth of an image
        {{1, 24, 12, 11}, 16, 1, Scale::along_rows, true, After::bias, 2},
        {{1, 24, 12, 11}, 16, 3, Scale::shared, true, After::bias, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("data " + c.data.to_string() + " to " + std::to_string(c.out_channels));
        const size_t rank = c.data.size(), channels = static_cast<size_t>(c.data[1].get_length());
        auto x = named_input(c.data, "x");
        ParameterVector inputs{x};
        Output<Node> scale;
        if (c.scale == Scale::per_image) {
            std::vector<int64_t> axes;
            for (size_t axis = 2; axis < rank; ++axis)
                axes.push_back(static_cast<int64_t>(axis));
            scale = std::make_shared<op::v0::Sigmoid>(std::make_shared<op::v1::ReduceMean>(
                x, op::v0::Constant::create(element::i64, Shape{axes.size()}, axes), true));
        } else {
            Shape shape(rank, 1);
            shape[1] = channels;
            if (c.scale == Scale::along_rows)
                shape[rank - 1] = static_cast<size_t>(c.data[rank - 1].get_length());
            auto s = named_input(shape, "s");
            inputs.push_back(s);
            scale = s;
        }
        Output<Node> excited = c.scale_first ? std::make_shared<op::v1::Multiply>(scale, x)
                                             : std::make_shared<op::v1::Multiply>(x, scale);
        Shape filters(rank, c.window);
        filters[0] = c.out_channels;
        filters[1] = channels;
        const size_t spatial = rank - 2;
        const CoordinateDiff pads(spatial, static_cast<std::ptrdiff_t>(c.window / 2));
        Output<Node> y = convolution(excited, filters, false, Strides(spatial, 1), pads, Strides(spatial, 1), true);
        if (c.after == After::relu)
            y = std::make_shared<op::v0::Relu>(y);
        else if (c.after == After::residual)
            y = std::make_shared<op::v1::Add>(y, x);
        else if (c.after == After::pool)
            y = std::make_shared<op::v1::MaxPool>(y, Strides{2, 2}, Shape{0, 0}, Shape{0, 0}, Shape{2, 2});
        auto model = std::make_shared<Model>(OutputVector{y}, inputs);
        for (const auto isa : vector_isas()) {
            SCOPED_TRACE("isa " + std::to_string(static_cast<int>(isa)));
            const IsaCap cap(isa);
            std::vector<ProfilingInfo> records;
            if (c.data.is_static()) {
                TensorVector values{random_f32(c.data.to_shape(), 9)};
                if (inputs.size() > 1)
                    values.push_back(random_f32(inputs[1]->get_shape(), 10));
                run_with_threads(3, [&] { check_plan(model, values, false); });
                records = check_plan(model, values, false);
            } else if (inputs.size() == 1) {
                records = check_open_batch(model, c.data.get_min_shape(), {1, 3, 0, 2}, 3);
            } else {
                ExecutionPlan plan(model->clone(), {true, 0});
                auto state = plan.make_state();
                for (const size_t batch : {2, 1}) {
                    Shape data = c.data.get_min_shape();
                    data[0] = batch;
                    const TensorVector values{random_f32(data, 11), random_f32(inputs[1]->get_shape(), 12)};
                    const TensorVector expected = reference(*model, values);
                    TensorVector outputs;
                    plan.run(*state, values, outputs);
                    expect_matches(outputs.at(0), expected.at(0), false);
                }
                records = plan.get_profiling_info(*state);
            }
            EXPECT_EQ(types_with(records, Status::EXECUTED).size(), c.steps);
        }
    }
    {
        SCOPED_TRACE("the product read by another node too");
        auto x = named_input({1, 24, 12, 11}, "x");
        auto s = named_input({1, 24, 1, 1}, "s");
        auto excited = std::make_shared<op::v1::Multiply>(x, s);
        Output<Node> y = convolution(excited, {16, 24, 1, 1}, false, {1, 1}, {0, 0}, {1, 1}, true);
        auto model = std::make_shared<Model>(OutputVector{y, std::make_shared<op::v0::Tanh>(excited)}, ParameterVector{x, s});
        const auto records = check_plan(model, {random_f32({1, 24, 12, 11}, 1), random_f32({1, 24, 1, 1}, 2)}, false);
        EXPECT_EQ(types_with(records, Status::EXECUTED).count("Multiply"), 1u);
    }
}

// Max and average pooling of an open batch run as the plan's pooling step (one image's geometry,
// the batch taken from each run's data) and equal the interpreter, under each instruction set.
TEST(PlanFusion, PoolingOfAnOpenBatch) {
    struct Case {
        const char* name;
        Shape kernel;
        Strides strides;
        Shape pads_begin, pads_end;
        op::RoundingType rounding;
        bool average, exclude_pad;
    };
    const std::vector<Case> cases = {
        {"max 3x3 stride 2", {3, 3}, {2, 2}, {0, 0}, {0, 0}, op::RoundingType::FLOOR, false, false},
        {"max ceil, padded", {3, 2}, {2, 2}, {1, 0}, {1, 1}, op::RoundingType::CEIL, false, false},
        {"average exclude-pad", {3, 3}, {1, 1}, {1, 1}, {1, 1}, op::RoundingType::FLOOR, true, true},
        {"average counting the pads", {3, 3}, {1, 1}, {1, 1}, {1, 1}, op::RoundingType::FLOOR, true, false},
        {"average ceil, uneven pads", {3, 2}, {2, 3}, {1, 0}, {2, 1}, op::RoundingType::CEIL, true, true},
        {"average stride above the window", {2, 2}, {3, 3}, {0, 0}, {0, 0}, op::RoundingType::FLOOR, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto x = named_input(PartialShape{-1, 3, 13, 11}, "x");
        Output<Node> y;
        if (c.average)
            y = std::make_shared<op::v1::AvgPool>(x, c.strides, c.pads_begin, c.pads_end, c.kernel, c.exclude_pad,
                                                  c.rounding);
        else
            y = std::make_shared<op::v1::MaxPool>(x, c.strides, c.pads_begin, c.pads_end, c.kernel, c.rounding);
        auto model = std::make_shared<Model>(OutputVector{y}, ParameterVector{x});
        for (const auto isa : vector_isas()) {
            SCOPED_TRACE("isa " + std::to_string(static_cast<int>(isa)));
            const IsaCap cap(isa);
            std::set<std::string> kernels;
            for (const auto& record : check_open_batch(model, Shape{1, 3, 13, 11}, {1, 4, 0}, 5))
                if (record.status == Status::EXECUTED)
                    kernels.insert(record.exec_type);
            EXPECT_EQ(kernels, std::set<std::string>{"pool_f32"});
        }
    }
}

// A recurrence over a sequence, h = tanh(x W + h U + b), as a Loop and as a TensorIterator whose
// weights come in as invariant inputs: constants outside (which the body's plan then takes as
// its own), a value computed outside, or a constant the body also gives back as it is. Each
// equals the interpreter, under each instruction set.
TEST(PlanFusion, RecurrenceBodiesWithInvariantWeights) {
    enum class Weights { constant, computed, also_returned };
    for (const bool loop : {true, false})
        for (const Weights kind : {Weights::constant, Weights::computed, Weights::also_returned}) {
            SCOPED_TRACE(std::string(loop ? "Loop" : "TensorIterator") + " weights " +
                         std::to_string(static_cast<int>(kind)));
            auto xs = named_input(Shape{5, 3, 6}, "xs");
            auto h0 = named_input(Shape{3, 8}, "h0");
            auto u_in = named_input(Shape{8, 8}, "u");
            auto x = std::make_shared<op::v0::Parameter>(element::f32, PartialShape{1, 3, 6});
            auto h = std::make_shared<op::v0::Parameter>(element::f32, PartialShape{3, 8});
            auto w = std::make_shared<op::v0::Parameter>(element::f32, PartialShape{6, 8});
            auto u = std::make_shared<op::v0::Parameter>(element::f32, PartialShape{8, 8});
            auto row = std::make_shared<op::v1::Reshape>(x, op::v0::Constant::create(element::i64, Shape{2}, {3, 6}), false);
            auto sum = std::make_shared<op::v1::Add>(std::make_shared<op::v0::MatMul>(row, w),
                                                     std::make_shared<op::v0::MatMul>(h, u));
            auto next = std::make_shared<op::v0::Result>(
                std::make_shared<op::v0::Tanh>(std::make_shared<op::v1::Add>(sum, weights({8}, 5))));
            ResultVector results{next};
            if (kind == Weights::also_returned)
                results.push_back(std::make_shared<op::v0::Result>(w));
            const Output<Node> u_value =
                kind == Weights::computed ? Output<Node>(std::make_shared<op::v0::Negative>(u_in)) : weights({8, 8}, 4);
            std::shared_ptr<op::util::SubGraphOp> node;
            if (loop) {
                auto again = std::make_shared<op::v0::Result>(
                    op::v0::Constant::create(element::boolean, Shape{}, std::vector<char>{1}));
                results.push_back(again);
                auto l = std::make_shared<op::v5::Loop>(op::v0::Constant::create(element::i64, Shape{}, {-1}),
                                                        op::v0::Constant::create(element::boolean, Shape{}, {1}));
                l->set_function(std::make_shared<Model>(results, ParameterVector{x, h, w, u}));
                l->set_special_body_ports({-1, static_cast<int64_t>(results.size() - 1)});
                node = l;
            } else {
                auto t = std::make_shared<op::v0::TensorIterator>();
                t->set_function(std::make_shared<Model>(results, ParameterVector{x, h, w, u}));
                node = t;
            }
            node->set_sliced_input(x, xs, 0, 1, 1, -1, 0);
            node->set_merged_input(h, h0, next);
            node->set_invariant_input(w, weights({6, 8}, 3));
            node->set_invariant_input(u, u_value);
            OutputVector outputs{node->get_iter_value(next), node->get_concatenated_slices(next, 0, 1, 1, -1, 0)};
            if (kind == Weights::also_returned)
                outputs.push_back(node->get_iter_value(results[1]));
            auto model = std::make_shared<Model>(outputs, ParameterVector{xs, h0, u_in});
            const TensorVector inputs{random_f32({5, 3, 6}, 1), random_f32({3, 8}, 2), random_f32({8, 8}, 6)};
            for (const auto isa : vector_isas()) {
                SCOPED_TRACE("isa " + std::to_string(static_cast<int>(isa)));
                const IsaCap cap(isa);
                check_plan(model, inputs, false);
            }
        }
}

// A value that something else reads too (another node, a result) is not fused away, and a bias
// that is not per channel stays a node of its own.
TEST(PlanFusion, SharedValuesAndOtherBiasesStaySeparate) {
    auto x = named_input(Shape{3, 8}, "x");
    auto product = std::make_shared<op::v0::MatMul>(x, weights({8, 8}, 1));
    auto add = std::make_shared<op::v1::Add>(product, weights({8}, 2));
    auto relu = std::make_shared<op::v0::Relu>(add);
    auto other = std::make_shared<op::v0::Negative>(add);
    // Not per channel: a bias that varies along the rows, which the product adds as a residual of
    // its shape.
    auto second = std::make_shared<op::v0::MatMul>(relu, weights({8, 8}, 3));
    auto row_bias = std::make_shared<op::v1::Add>(second, weights({3, 8}, 4));
    auto model = std::make_shared<Model>(OutputVector{row_bias, other, product}, ParameterVector{x});
    const auto records = check_plan(model, {random_f32({3, 8}, 5)}, false);
    EXPECT_EQ(types_with(records, Status::EXECUTED),
              (std::multiset<std::string>{"MatMul", "MatMul", "Add", "Relu", "Negative"}));
}

// Max pooling whose indices nobody reads skips them; read indices are still computed.
TEST(PlanFusion, MaxPoolWithoutItsIndices) {
    auto x = named_input(Shape{2, 3, 9, 8}, "x");
    auto relu = std::make_shared<op::v0::Relu>(x);
    auto v1 = std::make_shared<op::v1::MaxPool>(relu, Strides{2, 1}, Shape{1, 0}, Shape{1, 1}, Shape{3, 2},
                                                op::RoundingType::CEIL);
    auto unread = std::make_shared<op::v8::MaxPool>(relu, Strides{1, 2}, Strides{2, 1}, Shape{0, 1}, Shape{0, 0},
                                                    Shape{2, 3});
    auto read = std::make_shared<op::v8::MaxPool>(x, Strides{2, 2}, Strides{1, 1}, Shape{0, 0}, Shape{0, 0},
                                                  Shape{2, 2}, op::RoundingType::FLOOR, op::PadType::SAME_UPPER);
    auto model = std::make_shared<Model>(OutputVector{v1, unread->output(0), read->output(0), read->output(1)},
                                         ParameterVector{x});
    const auto records = check_plan(model, {special_values({2, 3, 9, 8}, 4)}, true);
    std::multiset<std::string> kernels;
    for (const auto& record : records)
        if (record.node_type == "MaxPool")
            kernels.insert(record.exec_type);
    EXPECT_EQ(kernels, (std::multiset<std::string>{"pool_f32", "pool_f32", "ref_f32"}));
}

// Reshape, Squeeze and Unsqueeze of static shapes take no step and no memory of their own;
// values read through views and views of views are right. A view that a result reads, or one
// of an input, is a copy.
TEST(PlanFusion, ViewsShareTheirSourcesMemory) {
    auto x = named_input(Shape{2, 3, 4}, "x");
    auto a = std::make_shared<op::v0::Sigmoid>(x);
    auto flat = std::make_shared<op::v1::Reshape>(a, op::v0::Constant::create(element::i64, {2}, {0, -1}), true);
    auto wide = std::make_shared<op::v0::Unsqueeze>(flat, op::v0::Constant::create(element::i64, {1}, {1}));
    auto back = std::make_shared<op::v0::Squeeze>(wide, op::v0::Constant::create(element::i64, {1}, {1}));
    auto b = std::make_shared<op::v0::Negative>(back);
    auto shown = std::make_shared<op::v0::Unsqueeze>(flat, op::v0::Constant::create(element::i64, {1}, {0}));
    auto of_input = std::make_shared<op::v1::Reshape>(x, op::v0::Constant::create(element::i64, {1}, {24}), false);
    auto model = std::make_shared<Model>(OutputVector{b, shown, of_input}, ParameterVector{x});
    const auto records = check_plan(model, {random_f32({2, 3, 4}, 3)}, true);
    EXPECT_EQ(types_with(records, Status::EXECUTED),
              (std::multiset<std::string>{"Sigmoid", "Negative", "Unsqueeze", "Reshape"}));
    EXPECT_EQ(types_with(records, Status::OPTIMIZED_OUT),
              (std::multiset<std::string>{"Reshape", "Unsqueeze", "Squeeze"}));
}

// Heads cut from products ([B, L, H * D] as [B, L, H, D], then [B, H, L, D]) reach the attention
// step as strided views, no copy, their shapes read too; grouped key/value heads, a single query
// row and open lengths too, each equal to the interpreter. A Transpose that anything else reads
// is a copy.
TEST(PlanFusion, AttentionReadsTransposedHeadsInPlace) {
    struct Case {
        PartialShape data;
        size_t kv_heads;
        std::vector<Shape> runs;
    };
    const std::vector<Case> cases = {
        {{2, 6, 32}, 4, {{2, 6, 32}}},
        {{-1, -1, 32}, 2, {{1, 1, 32}, {2, 5, 32}, {1, 3, 32}, {3, 12, 32}, {1, 1, 32}}},
    };
    const size_t heads = 4, size = 8;
    const auto order = [](std::vector<int64_t> axes) {
        return op::v0::Constant::create(element::i64, Shape{axes.size()}, axes);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("data " + c.data.to_string() + ", " + std::to_string(c.kv_heads) + " key/value heads");
        auto x = named_input(c.data, "x");
        unsigned seed = 3;
        const auto projected_heads = [&](size_t count) -> Output<Node> {
            auto product = std::make_shared<op::v0::MatMul>(x, weights({heads * size, count * size}, seed++));
            const std::vector<int64_t> split{0, 0, static_cast<int64_t>(count), static_cast<int64_t>(size)};
            auto cut = std::make_shared<op::v1::Reshape>(product, order(split), true);
            return std::make_shared<op::v1::Transpose>(cut, order({0, 2, 1, 3}));
        };
        const Output<Node> value = projected_heads(c.kv_heads);
        const Output<Node> query = projected_heads(heads);
        auto attention = std::make_shared<op::v13::ScaledDotProductAttention>(
            OutputVector{query, projected_heads(c.kv_heads), value}, false);
        auto back = std::make_shared<op::v1::Transpose>(attention, order({0, 2, 1, 3}));
        // The width read from the query's shape, as exporters write it.
        auto width = std::make_shared<op::v0::Concat>(
            OutputVector{order({0, 0}), std::make_shared<op::v1::Multiply>(
                                            std::make_shared<op::v1::Gather>(std::make_shared<op::v3::ShapeOf>(query),
                                                                             order({1}), order({0})),
                                            order({static_cast<int64_t>(size)}))},
            0);
        auto y = std::make_shared<op::v1::Reshape>(back, width, true);
        auto also = std::make_shared<op::v0::Negative>(value);  // the value's Transpose read elsewhere too
        auto model = std::make_shared<Model>(OutputVector{y, also}, ParameterVector{x});
        ExecutionPlan plan(model->clone(), {true, 0});
        auto state = plan.make_state();
        for (const Shape& run : c.runs) {
            SCOPED_TRACE("run " + run.to_string());
            const TensorVector inputs{random_f32(run, seed)};
            const TensorVector expected = reference(*model, inputs);
            TensorVector outputs;
            plan.run(*state, inputs, outputs);
            ASSERT_EQ(outputs.size(), 2u);
            expect_matches(outputs[0], expected[0], false);
            expect_matches(outputs[1], expected[1], true);
        }
        size_t views = 0;
        for (const auto& record : plan.get_profiling_info(*state))
            views += record.node_type == "Transpose" && record.exec_type.rfind("view", 0) == 0;
        EXPECT_EQ(views, 2u);  // the query's and the key's
    }
}

// Element-wise steps write over an input that nothing reads later; an input read later, a
// parameter, or an operand seen twice in one buffer keeps its memory.
TEST(PlanFusion, InPlaceOnlyWhereTheInputDies) {
    auto x = named_input(Shape{4, 6}, "x");
    auto a = std::make_shared<op::v0::Sigmoid>(x);                   // x is the caller's: not over it
    auto b = std::make_shared<op::v0::Negative>(a);                  // a is read again below
    auto c = std::make_shared<op::v1::Multiply>(b, b);               // b twice, then never again
    auto d = std::make_shared<op::v1::Subtract>(c, a);               // over c; a dies here too
    auto r = std::make_shared<op::v1::Reshape>(d, op::v0::Constant::create(element::i64, {2}, {6, 4}), false);
    auto e = std::make_shared<op::v1::Add>(d, std::make_shared<op::v1::Reshape>(
                                                  r, op::v0::Constant::create(element::i64, {2}, {4, 6}), false));
    auto f = std::make_shared<op::v0::Tanh>(e);
    auto model = std::make_shared<Model>(OutputVector{f, std::make_shared<op::v0::Sigmoid>(f)}, ParameterVector{x});
    const TensorVector inputs{special_values({4, 6}, 2)};
    Tensor before(element::f32, Shape{4, 6});
    inputs[0].copy_to(before);
    check_plan(model, inputs, true);
    EXPECT_EQ(std::memcmp(before.data(), inputs[0].data(), before.get_byte_size()), 0) << "the input was written";
    ExecutionPlan plan(model->clone(), {});
    EXPECT_LT(plan.get_arena_size(), plan.get_intermediate_size());
}

// A convolution step on the 1x1 tiles writes its result over its residual where nothing reads the
// residual later; a residual read later, or another kernel (the direct one), keeps its memory.
// Equal to the interpreter under each instruction set, on one thread and on three, and where it
// writes over its residual, when run capped below the tiles' instruction sets after planning (the
// path taken then reads a copy of the residual).
TEST(PlanFusion, ConvolutionWritesOverItsResidual) {
    struct Case {
        Shape filters;
        bool read_later, over;
    };
    const std::vector<Case> cases = {
        {{24, 16, 1, 1}, false, true},
        {{24, 16, 1, 1}, true, false},
        {{24, 16, 3, 3}, false, false},
    };
    const Shape data{1, 16, 11, 10}, result{1, 24, 11, 10};
    const size_t bytes = shape_size(result) * sizeof(float);
    for (const Case& c : cases) {
        SCOPED_TRACE("filters " + c.filters.to_string() + (c.read_later ? ", residual read later" : ""));
        auto x = named_input(data, "x");
        auto z = named_input(result, "z");
        auto residual = std::make_shared<op::v0::Sigmoid>(z);
        const CoordinateDiff pads(2, static_cast<std::ptrdiff_t>(c.filters[2] / 2));
        Output<Node> y = convolution(x, c.filters, false, {1, 1}, pads, {1, 1}, true);
        y = std::make_shared<op::v0::Tanh>(std::make_shared<op::v0::Relu>(std::make_shared<op::v1::Add>(y, residual)));
        if (c.read_later)
            y = std::make_shared<op::v1::Add>(y, residual);
        auto model = std::make_shared<Model>(OutputVector{y}, ParameterVector{x, z});
        const TensorVector inputs{random_f32(data, 3), special_values(result, 4)};
        for (const auto isa : vector_isas()) {
            SCOPED_TRACE("isa " + std::to_string(static_cast<int>(isa)));
            const IsaCap cap(isa);
            for (const size_t threads : {1, 3})
                run_with_threads(threads, [&] { check_plan(model, inputs, false); });
            EXPECT_EQ(ExecutionPlan(model->clone(), {}).get_arena_size(), (c.over ? 1 : 2) * bytes);
        }
        if (!c.over)
            continue;
        ExecutionPlan plan(model->clone(), {});
        auto state = plan.make_state();
        const IsaCap below(kernels::Isa::baseline);
        TensorVector outputs;
        plan.run(*state, inputs, outputs);
        expect_matches(outputs.at(0), reference(*model, inputs).at(0), false);
    }
}

// A stream's runs see the thread limit of its arena: all the threads given for one stream,
// an equal share for each of several, each taken down to the cores the process may use.
TEST(PlanFusion, RunsSeeTheirStreamsThreads) {
    // Records the thread limit its evaluate runs under.
    class ThreadProbe : public op::Op {
    public:
        QX_OP("ThreadProbe", "test");
        ThreadProbe() = default;
        explicit ThreadProbe(const Output<Node>& arg) : Op({arg}) { constructor_validate_and_infer_types(); }
        void validate_and_infer_types() override { set_output_type(0, element::f32, get_input_partial_shape(0)); }
        std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override {
            return std::make_shared<ThreadProbe>(inputs.at(0));
        }
        bool has_evaluate() const override { return true; }
        bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override {
            Tensor& out = qx::prepare_output(outputs[0], element::f32, inputs[0].get_shape());
            out.data<float>()[0] = static_cast<float>(max_threads());
            return true;
        }
    };
    auto x = named_input(Shape{1}, "x");
    auto model = std::make_shared<Model>(OutputVector{std::make_shared<ThreadProbe>(x)}, ParameterVector{x});
    Core core;
    // The threads the device counts for the machine: all of them go to one latency stream.
    const auto cores = static_cast<size_t>(
        core.compile_model(model, "CPU", {{"PERFORMANCE_HINT", std::string("LATENCY")}})
            .get_property("INFERENCE_NUM_THREADS")
            .as<int32_t>());
    struct Case {
        AnyMap config;
        size_t expected;
    };
    const size_t usable = usable_cores();
    const std::vector<Case> cases = {
        {{{"INFERENCE_NUM_THREADS", 1}}, 1},
        {{{"INFERENCE_NUM_THREADS", 2}, {"NUM_STREAMS", 1}}, std::min<size_t>(2, usable)},
        {{{"INFERENCE_NUM_THREADS", 4}, {"NUM_STREAMS", 2}}, std::max<size_t>(1, std::min<size_t>(4, usable) / 2)},
        {{{"PERFORMANCE_HINT", std::string("LATENCY")}}, cores},
    };
    for (const Case& c : cases) {
        auto compiled = core.compile_model(model, "CPU", c.config);
        for (int i = 0; i < 3; ++i) {
            auto request = compiled.create_infer_request();
            request.set_input_tensor(random_f32({1}, 1));
            request.infer();
            EXPECT_EQ(request.get_output_tensor().data<float>()[0], static_cast<float>(c.expected));
        }
    }
}
