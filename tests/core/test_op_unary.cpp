// Unary element-wise operations, activations and softmax: shape inference and reference numbers.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "error_checks.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/base/element_convert.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/op/abs.hpp"
#include "quorvix/op/ceiling.hpp"
#include "quorvix/op/clamp.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/elu.hpp"
#include "quorvix/op/exp.hpp"
#include "quorvix/op/floor.hpp"
#include "quorvix/op/gelu.hpp"
#include "quorvix/op/hard_sigmoid.hpp"
#include "quorvix/op/log_softmax.hpp"
#include "quorvix/op/negative.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/prelu.hpp"
#include "quorvix/op/relu.hpp"
#include "quorvix/op/sigmoid.hpp"
#include "quorvix/op/softmax.hpp"
#include "quorvix/op/softplus.hpp"
#include "quorvix/op/swish.hpp"
#include "quorvix/base/tensor.hpp"

using namespace qx;

namespace {

// Parameter of the given type, with any shape, static or dynamic.
std::shared_ptr<op::v0::Parameter> param(element::Type type, const PartialShape& shape) {
    return std::make_shared<op::v0::Parameter>(type, shape);
}

// Converts doubles from f64 into the target type, so one list of numbers serves every element
// type, such as -128 into i8 or 200 into u8. The element count comes from values, not from shape.
Tensor tensor(element::Type type, const Shape& shape, const std::vector<double>& values) {
    Tensor t(type, shape);
    element::convert_elements(values.data(), element::f64, t.data(), type, values.size());
    return t;
}

// Reads any tensor back as doubles, so expectations are written once for all element types.
std::vector<double> values(const Tensor& t) {
    return element::cast_elements<double>(t.data(), t.get_element_type(), t.get_size());
}

// Evaluates `node` on `inputs`, expecting success.
TensorVector run(const Node& node, const TensorVector& inputs) {
    // Sizes outputs to the node's output count before evaluating, and prints the node if evaluate
    // reports failure.
    TensorVector outputs(node.get_output_size());
    EXPECT_TRUE(node.evaluate(outputs, inputs)) << node;
    return outputs;
}

// Passes only when f throws a NodeValidationFailure whose message contains text. Any other
// exception leaves the test, and returning normally adds a failure.
void expect_validation_error(const std::function<void()>& f, const std::string& text) {
    try {
        f();
    } catch (const NodeValidationFailure& e) {
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << "message: " << e.what();
        return;
    }
    ADD_FAILURE() << "no validation failure, expected: " << text;
}

// Compares element by element within tolerance. An expected NaN demands a NaN result, because
// EXPECT_NEAR cannot match NaN.
void expect_near(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        if (std::isnan(expected[i]))
            EXPECT_TRUE(std::isnan(actual[i])) << "at " << i;
        else
            EXPECT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
    }
}

}  // namespace

TEST(OpUnary, OutputTakesTheInputTypeAndShape) {
    // Covers a static shape, an interval dimension with a dynamic one, a scalar, and a fully
    // dynamic type and rank.
    const std::vector<std::pair<element::Type, PartialShape>> cases = {
        {element::f32, PartialShape{2, 3}},
        {element::f16, PartialShape{Dimension(1, 4), Dimension::dynamic()}},
        {element::i64, PartialShape{}},
        {element::dynamic, PartialShape::dynamic()},
    };
    for (const auto& [type, shape] : cases) {
        const auto x = param(type, shape);
        // Relu, Exp, Clamp and v7 Gelu must each copy type and partial shape unchanged and be
        // UnaryElementwiseArithmetic nodes.
        for (const auto& node : NodeVector{std::make_shared<op::v0::Relu>(x), std::make_shared<op::v0::Exp>(x),
                                           std::make_shared<op::v0::Clamp>(x, -1.0, 1.0),
                                           std::make_shared<op::v7::Gelu>(x)}) {
            EXPECT_EQ(node->get_output_element_type(0), type) << *node;
            EXPECT_EQ(node->get_output_partial_shape(0), shape) << *node;
            EXPECT_TRUE(is_type<op::util::UnaryElementwiseArithmetic>(node));
        }
    }
}

TEST(OpUnary, RefusesBooleanAndBadAttributes) {
    const auto flags = param(element::boolean, PartialShape{2});
    expect_validation_error([&] { op::v0::Abs{flags}; }, "Arguments cannot have boolean or string element type");
    const auto x = param(element::f32, PartialShape{2});
    // min greater than max is refused, and the message prints both bounds.
    expect_validation_error([&] { op::v0::Clamp(x, 2.0, 1.0); },
                            "Attribute 'min' must be less or equal than 'max'. Got: 2 and 1.");
    // Swish's optional beta must be a scalar of the data's element type.
    expect_validation_error([&] { op::v4::Swish(x, param(element::f32, PartialShape{3})); }, "beta must be a scalar");
    expect_validation_error([&] { op::v4::Swish(x, param(element::f16, PartialShape{})); },
                            "The element type of beta (f16) must match the data's (f32).");
    const auto data = param(element::f32, PartialShape{2, 3, 4});
    // A slope of shape [5] matches neither the channel axis (3) nor the last axis (4) of [2,3,4].
    expect_validation_error([&] { op::v0::PRelu(data, param(element::f32, {5})); },
                            "Slope shape [5] is not broadcastable to data shape [2,3,4].");
    expect_validation_error([&] { op::v0::PRelu(x, param(element::i32, {1})); },
                            "Argument element types are inconsistent.");
}

TEST(OpUnary, EvaluatesIntegersAsNumpyDoes) {
    const auto i8 = param(element::i8, PartialShape{4});
    // |-128| does not fit in i8 and wraps back to -128.
    EXPECT_EQ(values(run(op::v0::Abs(i8), {tensor(element::i8, {4}, {-128, -3, 0, 7})})[0]),
              (std::vector<double>{-128, 3, 0, 7}));  // wraps like numpy
    const auto u8 = param(element::u8, PartialShape{3});
    // u8 negation works modulo 256: -1 becomes 255 and -200 becomes 56.
    EXPECT_EQ(values(run(op::v0::Negative(u8), {tensor(element::u8, {3}, {0, 1, 200})})[0]),
              (std::vector<double>{0, 255, 56}));
    const auto i32 = param(element::i32, PartialShape{5});
    const auto in = tensor(element::i32, {5}, {-5, -1, 0, 1, 5});
    EXPECT_EQ(values(run(op::v0::Relu(i32), {in})[0]), (std::vector<double>{0, 0, 0, 1, 5}));
    // Integer bounds are ceil(min) and floor(max).
    EXPECT_EQ(values(run(op::v0::Clamp(i32, -0.5, 1.5), {in})[0]), (std::vector<double>{0, 0, 0, 1, 1}));
    // Floor of an integer is the integer itself.
    EXPECT_EQ(values(run(op::v0::Floor(i32), {in})[0]), values(in));
    // Transcendental functions are for real types only.
    op::v0::Exp exp_of_ints(i32);
    // Exp on i32 reports no evaluate, and evaluate returns false rather than throwing.
    EXPECT_FALSE(exp_of_ints.has_evaluate());
    TensorVector outputs(1);
    EXPECT_FALSE(exp_of_ints.evaluate(outputs, {in}));
}

TEST(OpUnary, EvaluatesRealFunctions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The NaN at the end checks that every case passes NaN through unchanged.
    const std::vector<double> x = {-2.0, -0.5, 0.0, 1.5, nan};
    struct Case {
        std::function<std::shared_ptr<Node>(const Output<Node>&)> make;
        std::vector<double> expected;
    };
    // Ceiling(-0.5) is -0.0, which equals 0 within tolerance. Elu with alpha 0.5 at -2 gives 0.5 *
    // (e^-2 - 1) = -0.4323. The tanh approximation of Gelu differs from the erf form only in the
    // fourth decimal.
    const std::vector<Case> cases = {
        {[](auto a) { return std::make_shared<op::v0::Relu>(a); }, {0, 0, 0, 1.5, nan}},
        {[](auto a) { return std::make_shared<op::v0::Ceiling>(a); }, {-2, -0.0, 0, 2, nan}},
        {[](auto a) { return std::make_shared<op::v0::Sigmoid>(a); },
         {0.11920292, 0.37754067, 0.5, 0.81757448, nan}},
        {[](auto a) { return std::make_shared<op::v0::Elu>(a, 0.5); }, {-0.43233236, -0.19673467, 0, 1.5, nan}},
        {[](auto a) { return std::make_shared<op::v0::Gelu>(a); }, {-0.04550026, -0.15426877, 0, 1.39978920, nan}},
        {[](auto a) { return std::make_shared<op::v7::Gelu>(a, op::GeluApproximationMode::TANH); },
         {-0.04540231, -0.15428599, 0, 1.39957158, nan}},
        {[](auto a) { return std::make_shared<op::v4::SoftPlus>(a); },
         {0.12692801, 0.47407698, 0.69314718, 1.70141328, nan}},
        {[](auto a) { return std::make_shared<op::v0::Clamp>(a, -1.0, 1.0); }, {-1, -0.5, 0, 1, nan}},
    };
    for (const auto type : {element::f32, element::f64, element::f16, element::bf16}) {
        // bf16 and f16 keep fewer mantissa bits, so they get 2e-2 and 2e-3, while f32 and f64 get
        // 1e-6.
        const double tolerance = type == element::bf16 ? 2e-2 : type == element::f16 ? 2e-3 : 1e-6;
        // The inputs -2, -0.5, 0 and 1.5 are exact in all four types, so only the outputs round.
        const auto input = tensor(type, {5}, x);
        for (const auto& c : cases) {
            const auto node = c.make(param(type, PartialShape{5}));
            SCOPED_TRACE(node->get_type_name() + std::string(" ") + type.to_string());
            const auto outputs = run(*node, {input});
            EXPECT_EQ(outputs[0].get_element_type(), type);
            expect_near(values(outputs[0]), c.expected, tolerance);
        }
    }
    // SoftPlus does not overflow for large inputs.
    const auto big = param(element::f32, PartialShape{2});
    // SoftPlus is ln(1 + e^x). e^100 is about 2.7e43, beyond f32's maximum, yet the result must be
    // 100, and ln(1 + e^-100) must be 0.
    expect_near(values(run(op::v4::SoftPlus(big), {tensor(element::f32, {2}, {100, -100})})[0]), {100, 0}, 1e-6);
}

TEST(OpUnary, ScalarOperandsOfSwishAndHardSigmoid) {
    const auto x = param(element::f32, PartialShape{3});
    const auto in = tensor(element::f32, {3}, {-1, 0, 2});
    // Without beta, Swish is x * sigmoid(x): -1 * 0.2689 = -0.2689 and 2 * 0.8808 = 1.7616.
    expect_near(values(run(op::v4::Swish(x), {in})[0]), {-0.26894142, 0, 1.76159416}, 1e-6);
    const auto beta = param(element::f32, PartialShape{});
    // With beta 2 it is x * sigmoid(2x): -1 * sigmoid(-2) = -0.1192 and 2 * sigmoid(4) = 1.9640.
    expect_near(values(run(op::v4::Swish(x, beta), {in, tensor(element::f32, {}, {2})})[0]),
                {-0.11920292, 0, 1.96402758}, 1e-6);
    const auto alpha = param(element::f32, PartialShape{1});
    // HardSigmoid computes max(0, min(1, alpha*x + beta)): 0.2 * -1 + 0.5 = 0.3, then 0.5, then
    // 0.9. Alpha of shape {1} and a scalar beta are both accepted.
    expect_near(values(run(op::v0::HardSigmoid(x, alpha, beta),
                           {in, tensor(element::f32, {1}, {0.2}), tensor(element::f32, {}, {0.5})})[0]),
                {0.3, 0.5, 0.9}, 1e-6);
}

TEST(OpUnary, PReluSlopePerChannelOrBroadcast) {
    // Negative elements are multiplied by their slope and positive ones are kept, so only the odd
    // positions change.
    const std::vector<double> data = {-1, 2, -3, 4, -5, 6, -7, 8, -9, 10, -11, 12};
    struct Case {
        Shape data_shape, slope_shape;
        std::vector<double> slope, expected;
    };
    // For [2,3,2] with slope {1,2,3}, element -3 lies in channel 1 and becomes -6. With slope
    // {3,2} on the last axis, every negative lies at index 0 and is tripled. For [3,4] with slope
    // [3,1], row 1 uses 2, giving -10 and -14.
    const std::vector<Case> cases = {
        // One slope per channel (axis 1) of [2, 3, 2].
        {{2, 3, 2}, {3}, {1, 2, 3}, {-1, 2, -6, 4, -15, 6, -7, 8, -18, 10, -33, 12}},
        // Aligned on the last axis.
        {{2, 3, 2}, {2}, {3, 2}, {-3, 2, -9, 4, -15, 6, -21, 8, -27, 10, -33, 12}},
        {{3, 4}, {3, 1}, {1, 2, 3}, {-1, 2, -3, 4, -10, 6, -14, 8, -27, 10, -33, 12}},
        {{12}, {1}, {0.5}, {-0.5, 2, -1.5, 4, -2.5, 6, -3.5, 8, -4.5, 10, -5.5, 12}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data_shape.to_string() + " " + c.slope_shape.to_string());
        op::v0::PRelu prelu(param(element::f32, c.data_shape), param(element::f32, c.slope_shape));
        EXPECT_EQ(prelu.get_output_partial_shape(0), PartialShape(c.data_shape));
        const auto outputs =
            run(prelu, {tensor(element::f32, c.data_shape, data), tensor(element::f32, c.slope_shape, c.slope)});
        expect_near(values(outputs[0]), c.expected, 1e-6);
    }
}

TEST(OpSoftmax, AxisValidationAndShapes) {
    const auto x = param(element::f32, PartialShape{2, Dimension::dynamic(), 4});
    // A negative axis is accepted by v8. With a dynamic rank, v1 accepts axis 7 because there is
    // no rank to check it against.
    EXPECT_EQ(op::v8::Softmax(x, -1).get_output_partial_shape(0), x->get_partial_shape());
    EXPECT_EQ(op::v1::Softmax(param(element::f32, PartialShape::dynamic()), 7).get_output_partial_shape(0),
              PartialShape::dynamic());
    // v1 rejects axis 3 for rank 3. v8 and LogSoftmax allow [-rank, rank-1], here [-3, 2].
    expect_validation_error([&] { op::v1::Softmax(x, 3); },
                            "Reduction axis (3) is out of bounds (argument shape: [2,?,4]).");
    expect_validation_error([&] { op::v8::Softmax(x, -4); }, "Axis -4 out of the tensor rank range [-3, 2].");
    expect_validation_error([&] { op::v5::LogSoftmax(x, 3); }, "Axis 3 out of the tensor rank range [-3, 2].");
    // Integer input is refused, and only floating-point types are accepted.
    expect_validation_error([&] { op::v8::Softmax(param(element::i32, {2}), 0); },
                            "Input element type must be floating-point. Got: i32.");
}

TEST(OpSoftmax, EvaluatesAlongTheAxis) {
    // [2, 3]: softmax of each column (axis 0) and of each row (axis -1).
    const auto in = tensor(element::f32, {2, 3}, {1, 2, 3, 1, 4, 1000});
    const auto x = param(element::f32, PartialShape{2, 3});
    const double e = std::exp(1.0), e2 = std::exp(2.0);
    // Along axis 0, columns (1,1), (2,4) and (3,1000) give 0.5 and 0.5, 1/(1+e²) and e²/(1+e²),
    // and then about 0 and 1.
    expect_near(values(run(op::v1::Softmax(x, 0), {in})[0]),
                {0.5, 1 / (1 + e2), 0, 0.5, e2 / (1 + e2), 1}, 1e-6);
    // Along axis -1, row {1,2,3} gives e^k/(1+e+e²), and row {1,4,1000} is all weight on 1000.
    expect_near(values(run(op::v8::Softmax(x, -1), {in})[0]),
                {1 / (1 + e + e2), e / (1 + e + e2), e2 / (1 + e + e2), 0, 0, 1}, 1e-6);
    // Log-softmax stays finite where the softmax underflows.
    const double lse = 3 + std::log(1 + std::exp(-1.0) + std::exp(-2.0));
    // Row 1 subtracts 3 + ln(1 + e^-1 + e^-2). Row 2's log-sum-exp is 1000 to within f32
    // precision, giving -999, -996 and 0. Tolerance 1e-4 absorbs f32 rounding near 1000.
    expect_near(values(run(op::v5::LogSoftmax(x, 1), {in})[0]), {1 - lse, 2 - lse, 3 - lse, -999, -996, 0}, 1e-4);
}

TEST(OpUnary, OpsetsCreateTheVersionTheyIntroduce) {
    // Creating Gelu by name gives v0 in opset 2 and v7 in opset 13, and Softmax gives v1 in opset
    // 7 and v8 in opset 8.
    EXPECT_TRUE(is_type<op::v0::Gelu>(get_opset(2).create("Gelu")));
    EXPECT_TRUE(is_type<op::v7::Gelu>(get_opset13().create("Gelu")));
    EXPECT_TRUE(is_type<op::v1::Softmax>(get_opset(7).create("Softmax")));
    EXPECT_TRUE(is_type<op::v8::Softmax>(get_opset8().create("Softmax")));
    // Swish is absent from opset 3 and LogSoftmax from opset 4.
    EXPECT_FALSE(get_opset(3).contains_type("Swish"));
    EXPECT_FALSE(get_opset(4).contains_type("LogSoftmax"));
    // Every operation this file tests must be creatable from opset 16.
    for (const char* name : {"Abs", "Negative", "Relu", "Sigmoid", "Tanh", "Exp", "Log", "Sqrt", "Floor", "Ceiling",
                             "Erf", "Elu", "Gelu", "Swish", "HardSigmoid", "HSwish", "SoftPlus", "Mish", "Clamp",
                             "PRelu", "Sin", "Cos", "Softmax", "LogSoftmax"})
        EXPECT_TRUE(get_opset16().contains_type(name)) << name;
}

TEST(OpUnary, EnumAttributesReadTheirNames) {
    op::v7::Gelu gelu;
    op::GeluApproximationMode mode = op::GeluApproximationMode::ERF;
    AttributeAdapter<op::GeluApproximationMode> adapter(mode);
    // set accepted the upper-case "TANH", while get returns the lower-case "tanh". A name outside
    // the enum throws with the rejected text quoted.
    adapter.set("TANH");
    EXPECT_EQ(mode, op::GeluApproximationMode::TANH);
    EXPECT_EQ(adapter.get(), "tanh");
    test::expect_error([&] { adapter.set("exact"); }, "\"exact\" is not a member of enum op::GeluApproximationMode");
}
