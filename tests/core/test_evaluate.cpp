/*
 * Exercises whole-model evaluation, evaluation of chosen outputs, bound propagation and constant
 * folding with three small test operations. Twice doubles f32 values, counts its runs, records the
 * output shapes it is handed and calls an optional hook inside evaluate. Opaque has no evaluate
 * and counts its lower-bound requests, while Lengths takes its i64 bounds from the input's partial
 * shape alone. Tests build graphs from Parameter, Constant, Convert and these ops, run
 * Model::evaluate or the qx::util helpers, and read values back through Constant::cast_vector. The
 * last test checks that element-type dispatch runs only the matching kernel.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "error_checks.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/core/evaluate.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/base/symbol.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"

using qx::Model;
using qx::PartialShape;
using qx::Shape;
using qx::Tensor;
using qx::TensorVector;
using qx::op::v0::Constant;
using qx::op::v0::Convert;
using qx::op::v0::Parameter;
namespace element = qx::element;

namespace {

using qx::test::expect_error;

// std::copy writes every value, so values must not outnumber the shape's elements.
Tensor f32_tensor(const Shape& shape, const std::vector<float>& values) {
    Tensor t(element::f32, shape);
    std::copy(values.begin(), values.end(), t.data<float>());
    return t;
}

template <class T>
std::vector<T> values_of(const Tensor& t) {
    // Reads any tensor's values as T by wrapping it in a Constant.
    return Constant(t).cast_vector<T>();
}

// Twice its f32 input; an optional hook runs inside evaluate.
class Twice : public qx::op::Op {
public:
    QX_OP("Twice", "test");
    Twice() = default;
    explicit Twice(const qx::Output<qx::Node>& arg) : Op({arg}) { constructor_validate_and_infer_types(); }
    void validate_and_infer_types() override {
        set_output_type(0, get_input_element_type(0), get_input_partial_shape(0));
    }
    std::shared_ptr<qx::Node> clone_with_new_inputs(const qx::OutputVector& inputs) const override {
        return std::make_shared<Twice>(inputs.at(0));
    }
    bool has_evaluate() const override { return true; }
    // The hook runs first, so a test can act while the node is mid-evaluation. The counters are
    // mutable because evaluate is const.
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override {
        if (hook)
            hook();
        ++evaluations;
        // The interpreter hands over a tensor of the output's type; its shape is made right here.
        seen_output_shapes.push_back(outputs.at(0).get_shape());
        // prepare_output sets the given tensor to the input's shape, so the shape recorded just
        // above can differ from the final one.
        Tensor& out = qx::prepare_output(outputs[0], element::f32, inputs[0].get_shape());
        for (size_t i = 0; i < out.get_size(); ++i)
            out.data<float>()[i] = 2 * inputs[0].data<const float>()[i];
        return true;
    }

    std::function<void()> hook;
    mutable int evaluations = 0;
    mutable std::vector<Shape> seen_output_shapes;
};

// Passes its input's type and shape on, and cannot be evaluated.
class Opaque : public qx::op::Op {
public:
    QX_OP("Opaque", "test");
    Opaque() = default;
    explicit Opaque(const qx::Output<qx::Node>& arg) : Op({arg}) { constructor_validate_and_infer_types(); }
    void validate_and_infer_types() override {
        set_output_type(0, get_input_element_type(0), get_input_partial_shape(0));
    }
    std::shared_ptr<qx::Node> clone_with_new_inputs(const qx::OutputVector& inputs) const override {
        return std::make_shared<Opaque>(inputs.at(0));
    }
    // Every lower-bound request fails and is counted, so a test can show that the bound walk never
    // reached this node.
    bool evaluate_lower(TensorVector&) const override {
        ++bound_requests;
        return false;
    }
    mutable int bound_requests = 0;
};

// The lengths of its input's shape, as ShapeOf gives them: bounds from the partial shape alone.
class Lengths : public qx::op::Op {
public:
    QX_OP("Lengths", "test");
    Lengths() = default;
    explicit Lengths(const qx::Output<qx::Node>& arg) : Op({arg}) { constructor_validate_and_infer_types(); }
    void validate_and_infer_types() override {
        // The output holds one i64 per input dimension, so its length is the input's rank.
        set_output_type(0, element::i64, PartialShape{get_input_partial_shape(0).rank()});
    }
    std::shared_ptr<qx::Node> clone_with_new_inputs(const qx::OutputVector& inputs) const override {
        return std::make_shared<Lengths>(inputs.at(0));
    }
    bool evaluate_lower(TensorVector& outputs) const override { return bound(outputs, false); }
    bool evaluate_upper(TensorVector& outputs) const override { return bound(outputs, true); }

private:
    // The lower bound is each dimension's minimum length and the upper bound its maximum, where a
    // negative maximum is stored as INT64_MAX. For example, Dimension(3, 5) gives 3 and 5.
    bool bound(TensorVector& outputs, bool upper) const {
        const PartialShape& shape = get_input_partial_shape(0);
        Tensor& out = qx::prepare_output(outputs[0], element::i64, Shape{shape.size()});
        for (size_t i = 0; i < shape.size(); ++i)
            out.data<int64_t>()[i] = upper ? (shape[i].get_max_length() < 0 ? std::numeric_limits<int64_t>::max()
                                                                           : shape[i].get_max_length())
                                           : shape[i].get_min_length();
        return true;
    }
};

Tensor i64_tensor(const std::vector<int64_t>& values) {
    Tensor t(element::i64, Shape{values.size()});
    std::copy(values.begin(), values.end(), t.data<int64_t>());
    return t;
}

}  // namespace

TEST(Evaluate, ModelOfParameterConvertResult) {
    auto x = std::make_shared<Parameter>(element::f32, PartialShape{2, 2});
    auto convert = std::make_shared<Convert>(x, element::i32);
    // The second result is the Parameter itself, which tests passing an input straight through to
    // an output.
    auto model = std::make_shared<Model>(qx::OutputVector{convert, x}, qx::ParameterVector{x});
    // 1.5 and -2.5 truncate to 1 and -2, and 3e9 exceeds INT32_MAX and saturates to 2147483647.
    const Tensor input = f32_tensor({2, 2}, {1.5f, -2.5f, 3e9f, 0});

    TensorVector outputs;  // empty: one new tensor per result
    ASSERT_TRUE(model->evaluate(outputs, {input}));
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].get_element_type(), element::i32);
    EXPECT_EQ(outputs[0].get_shape(), Shape({2, 2}));
    EXPECT_EQ(values_of<int32_t>(outputs[0]), (std::vector<int32_t>{1, -2, 2147483647, 0}));
    // A model output is a copy, never the input's memory.
    EXPECT_NE(outputs[1].data(), input.data());
    EXPECT_EQ(values_of<float>(outputs[1]), values_of<float>(input));

    // Given tensors receive the values where they are.
    Tensor given(element::i32, Shape{2, 2});
    // The empty Tensor() slot is filled by evaluate, while into[0] must still be the very tensor
    // passed in.
    TensorVector into{given, Tensor()};
    qx::EvaluationContext context;
    ASSERT_TRUE(model->evaluate(into, {input}, context));
    EXPECT_EQ(into[0], given);
    EXPECT_EQ(given.data<int32_t>()[1], -2);
}

TEST(Evaluate, DynamicShapes) {
    auto x = std::make_shared<Parameter>(element::f32, PartialShape{-1});
    auto twice = std::make_shared<Twice>(x);
    auto model = std::make_shared<Model>(qx::OutputVector{std::make_shared<Convert>(twice, element::i64)},
                                         qx::ParameterVector{x});
    // One output slot is reused across runs of length 3 and then 5, so whatever the first run left
    // in it must be resized.
    TensorVector outputs(1);
    for (const auto& values : {std::vector<float>{1, 2, 3}, std::vector<float>{4, 5, 6, 7, 8}}) {
        ASSERT_TRUE(model->evaluate(outputs, {f32_tensor({values.size()}, values)}));
        std::vector<int64_t> expected;
        for (float v : values)
            expected.push_back(static_cast<int64_t>(2 * v));
        EXPECT_EQ(values_of<int64_t>(outputs[0]), expected);
    }
    // The dynamic dimension was handed over as 0, to be set by the operation.
    EXPECT_EQ(twice->seen_output_shapes, (std::vector<Shape>{Shape{0}, Shape{0}}));
}

TEST(Evaluate, RefusesWhatDoesNotFit) {
    auto x = std::make_shared<Parameter>(element::f32, PartialShape{2, -1});
    auto opaque = std::make_shared<Opaque>(x);
    opaque->set_friendly_name("the_opaque");
    auto good = std::make_shared<Model>(qx::OutputVector{std::make_shared<Twice>(x)}, qx::ParameterVector{x});
    auto bad = std::make_shared<Model>(qx::OutputVector{opaque}, qx::ParameterVector{x});
    const Tensor input = f32_tensor({2, 1}, {1, 2});
    TensorVector outputs;
    // Each call breaks one rule in turn: input count, input element type, input shape against
    // [2,-1], output count, output element type, and an op with no evaluate, named in the message
    // by its friendly name.
    expect_error([&] { good->evaluate(outputs, {}); }, "The model has 1 parameters, but 0 input tensors were given");
    expect_error([&] { good->evaluate(outputs, {Tensor(element::i32, Shape{2, 1})}); },
                 "Input tensor 0 has element type i32, but parameter");
    expect_error([&] { good->evaluate(outputs, {f32_tensor({3, 1}, {1, 2, 3})}); },
                 "Input tensor 0 has shape [3,1], which does not fit parameter");
    // After the resize, outputs holds three empty tensors for a model with one result.
    outputs.resize(3);
    expect_error([&] { good->evaluate(outputs, {input}); }, "The model has 1 results, but 3 output tensors");
    outputs = {Tensor(element::i8, Shape{2, 1})};
    expect_error([&] { good->evaluate(outputs, {input}); }, "cannot receive f32 values");
    outputs.clear();
    expect_error([&] { bad->evaluate(outputs, {input}); },
                 "Cannot evaluate Opaque 'the_opaque': the operation has no evaluate");
}

TEST(Evaluate, ConstantsSharedBranchesAndKnownValues) {
    auto x = std::make_shared<Parameter>(element::f32, PartialShape{2});
    auto weights = Constant::create(element::f32, Shape{2}, {10.0f, 20.0f});
    auto twice = std::make_shared<Twice>(weights);
    // twice feeds two results, the Constant weights is itself a result, and x passes straight
    // through.
    auto model = std::make_shared<Model>(qx::OutputVector{twice, twice, weights, x}, qx::ParameterVector{x});
    TensorVector outputs;
    ASSERT_TRUE(model->evaluate(outputs, {f32_tensor({2}, {1, 2})}));
    EXPECT_EQ(twice->evaluations, 1);  // one value serves both results
    EXPECT_EQ(values_of<float>(outputs[0]), (std::vector<float>{20, 40}));
    EXPECT_EQ(values_of<float>(outputs[1]), (std::vector<float>{20, 40}));
    EXPECT_EQ(values_of<float>(outputs[2]), (std::vector<float>{10, 20}));
    EXPECT_NE(outputs[2].data(), weights->get_data_ptr());  // the constant is not exposed for writing

    // Values of any outputs, from values given for others.
    auto y = std::make_shared<Parameter>(element::f32, PartialShape{1});
    auto chain = std::make_shared<Convert>(std::make_shared<Twice>(y), element::i32);
    // y is given 4, which Twice doubles to 8 and Convert keeps as 8 in i32. chain->input_value(0)
    // requests Twice's own output as well.
    const auto values = qx::evaluate_outputs(qx::OutputVector{chain, chain->input_value(0)}, {{y, f32_tensor({1}, {4})}});
    EXPECT_EQ(values_of<int32_t>(values[0]), std::vector<int32_t>{8});
    EXPECT_EQ(values_of<float>(values[1]), std::vector<float>{8});
    // Without the map, y has no value, and the error message says so.
    expect_error([&] { qx::evaluate_outputs({chain}); }, "no value was given for it");
}

TEST(Evaluate, NoLockIsHeldWhileANodeEvaluates) {
    auto x = std::make_shared<Parameter>(element::f32, PartialShape{1});
    auto twice = std::make_shared<Twice>(x);
    auto model = std::make_shared<Model>(qx::OutputVector{twice}, qx::ParameterVector{x});
    // Another thread reads the model while the node runs; it would wait forever on a held lock.
    twice->hook = [&] {
        // The reader runs on another thread; the model's ordered ops are Parameter, Twice and
        // Result, hence 3.
        auto reader = std::async(std::launch::async, [&] { return model->get_ordered_ops().size(); });
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(reader.get(), 3u);
    };
    TensorVector outputs;
    ASSERT_TRUE(model->evaluate(outputs, {f32_tensor({1}, {1})}));
}

TEST(Bounds, ThroughConvert) {
    auto x = std::make_shared<Parameter>(element::i32, PartialShape{3});
    auto convert = std::make_shared<Convert>(x, element::i64);
    // Unknown until bounds are set on the parameter.
    EXPECT_FALSE(qx::util::evaluate_both_bounds(convert).first);
    Tensor lower(element::i32, Shape{3});
    Tensor upper(element::i32, Shape{3});
    // INT32_MAX in the upper bound means no limit, which Convert must carry as INT64_MAX rather
    // than as the number itself.
    const int32_t unbounded = std::numeric_limits<int32_t>::max();
    const std::vector<int32_t> lows{1, 4, 0}, highs{1, 8, unbounded};
    std::copy(lows.begin(), lows.end(), lower.data<int32_t>());
    std::copy(highs.begin(), highs.end(), upper.data<int32_t>());
    x->get_output_tensor(0).set_lower_value(lower);
    x->get_output_tensor(0).set_upper_value(upper);
    const auto [low, high] = qx::util::evaluate_both_bounds(convert);
    EXPECT_EQ(values_of<int64_t>(low), (std::vector<int64_t>{1, 4, 0}));
    // The unbounded i32 stays unbounded as i64.
    EXPECT_EQ(values_of<int64_t>(high), (std::vector<int64_t>{1, 8, std::numeric_limits<int64_t>::max()}));

    auto symbol = std::make_shared<qx::Symbol>();
    // Only element 1 gets the symbol, which then shows up on dimension 1 of the evaluated shape.
    x->get_output_tensor(0).set_value_symbol({nullptr, symbol, nullptr});
    PartialShape shape;
    ASSERT_TRUE(qx::util::evaluate_as_partial_shape(convert, shape));
    // Bounds become dimensions: equal bounds 1 give a static 1, bounds 4 and 8 give that interval,
    // and 0 with an unbounded maximum gives an interval with no upper end.
    EXPECT_EQ(shape, PartialShape({qx::Dimension(1), qx::Dimension(4, 8), qx::Dimension(0, -1)}));
    EXPECT_EQ(shape[1].get_symbol(), symbol);
    // The parameter's own bounds are left as they were set.
    EXPECT_EQ(x->get_output_tensor(0).get_upper_value(), upper);

    // Conversion to boolean is not monotone, so its bounds are unknown.
    EXPECT_FALSE(qx::util::evaluate_upper_bound(std::make_shared<Convert>(x, element::boolean)));
    // Evaluating a shape through an f32 Convert is expected to fail even though bounds exist.
    EXPECT_FALSE(qx::util::evaluate_as_partial_shape(std::make_shared<Convert>(x, element::f32), shape));
}

TEST(Bounds, ConstantFolding) {
    auto c = Constant::create(element::f32, Shape{2}, {1.5f, -2.5f});
    // A Constant is its own source.
    EXPECT_EQ(qx::util::get_constant_from_source(c), c);

    // Convert has bound rules; Twice has none and is folded through its evaluate.
    auto folded = qx::util::get_constant_from_source(std::make_shared<Convert>(std::make_shared<Twice>(c), element::i32));
    // 1.5 and -2.5 double to 3 and -5, which are exact in i32.
    ASSERT_TRUE(folded);
    EXPECT_EQ(folded->get_output_element_type(0), element::i32);
    EXPECT_EQ(folded->cast_vector<int32_t>(), (std::vector<int32_t>{3, -5}));

    // Only the target keeps its bounds; the value folded on the way is not held.
    auto inner = std::make_shared<Twice>(c);
    auto result = std::make_shared<qx::op::v0::Result>(std::make_shared<Convert>(inner, element::i64));
    const auto [low, high] = qx::util::evaluate_both_bounds(result);
    EXPECT_EQ(values_of<int64_t>(high), (std::vector<int64_t>{3, -5}));
    // After the walk, inner's tensor must hold no upper value.
    EXPECT_FALSE(inner->get_output_tensor(0).has_upper_value());

    auto x = std::make_shared<Parameter>(element::f32, PartialShape{2});
    auto of_parameter = std::make_shared<Convert>(x, element::i32);
    EXPECT_FALSE(qx::util::get_constant_from_source(of_parameter));
    EXPECT_FALSE(qx::util::get_constant_from_source(std::make_shared<Opaque>(c)));
    // Equal bounds on a parameter pin its value down.
    const Tensor value = f32_tensor({2}, {7, 8});
    x->get_output_tensor(0).set_lower_value(value);
    x->get_output_tensor(0).set_upper_value(value);
    ASSERT_TRUE(qx::util::get_constant_from_source(of_parameter));
    EXPECT_EQ(qx::util::get_constant_from_source(of_parameter)->cast_vector<int32_t>(), (std::vector<int32_t>{7, 8}));

    // After an edit the walk recomputes instead of trusting what it stored before.
    auto twice = std::make_shared<Twice>(c);
    auto convert = std::make_shared<Convert>(twice, element::i32);
    EXPECT_EQ(qx::util::get_constant_from_source(convert)->cast_vector<int32_t>(), (std::vector<int32_t>{3, -5}));
    // The new Constant gives one value for a shape of two, expected to read as {4, 4}, which
    // doubles to {8, 8}.
    twice->input(0).replace_source_output(Constant::create(element::f32, Shape{2}, {4.0f}));
    EXPECT_EQ(qx::util::get_constant_from_source(convert)->cast_vector<int32_t>(), (std::vector<int32_t>{8, 8}));
    twice->input(0).replace_source_output(x);
    // Clearing x's values removes the bounds set earlier, so nothing is left to fold.
    x->get_output_tensor(0).invalidate_values();
    EXPECT_FALSE(qx::util::get_constant_from_source(convert));
}

TEST(Bounds, WalkStopsWhereValuesAreNotNeeded) {
    // Lengths needs only x's partial shape, so the result is known without any value from opaque.
    auto x = std::make_shared<Parameter>(element::f32, PartialShape{2, qx::Dimension(3, 5), -1});
    auto opaque = std::make_shared<Opaque>(x);
    auto lengths = std::make_shared<Lengths>(opaque);
    PartialShape shape;
    ASSERT_TRUE(qx::util::evaluate_as_partial_shape(std::make_shared<Convert>(lengths, element::i32), shape));
    EXPECT_EQ(shape, PartialShape({2, qx::Dimension(3, 5), -1}));
    // Lengths needed no values of its input, so the opaque node was never asked.
    EXPECT_EQ(opaque->bound_requests, 0);
    // The bounds of lengths differ (3 against 5, and an unbounded last dimension), so they are not
    // equal.
    EXPECT_FALSE(qx::util::has_and_set_equal_bounds(lengths));

    // With every dimension static, the bounds coincide and fold to the Constant {4, 1} even though
    // a Parameter is upstream.
    auto fixed = std::make_shared<Lengths>(std::make_shared<Parameter>(element::f32, PartialShape{4, 1}));
    auto folded = qx::util::get_constant_from_source(fixed);
    ASSERT_TRUE(folded);
    EXPECT_EQ(folded->cast_vector<int64_t>(), (std::vector<int64_t>{4, 1}));
}

TEST(Bounds, DefaultEvaluatorsAndEquality) {
    auto x = std::make_shared<Parameter>(element::f32, PartialShape{2});
    x->get_output_tensor(0).set_lower_value(f32_tensor({2}, {1, 2}));
    x->get_output_tensor(0).set_upper_value(f32_tensor({2}, {3, 4}));
    // The default evaluators run the op's evaluate on the input's lower and upper values: {1, 2}
    // doubles to {2, 4}, and {3, 4} doubles to {6, 8}.
    const Twice twice(x);
    TensorVector outputs(1);
    ASSERT_TRUE(qx::util::default_lower_bound_evaluator(&twice, outputs));
    EXPECT_EQ(values_of<float>(outputs[0]), (std::vector<float>{2, 4}));
    ASSERT_TRUE(qx::util::default_upper_bound_evaluator(&twice, outputs));
    EXPECT_EQ(values_of<float>(outputs[0]), (std::vector<float>{6, 8}));

    EXPECT_TRUE(qx::util::tensors_equal(i64_tensor({1, 2}), i64_tensor({1, 2})));
    EXPECT_FALSE(qx::util::tensors_equal(i64_tensor({1, 2}), i64_tensor({1, 3})));
    // Tensors of different element types are unequal even when their numbers match.
    EXPECT_FALSE(qx::util::tensors_equal(i64_tensor({1, 2}), f32_tensor({2}, {1, 2})));
}

// boolean's fundamental type is char, matching its C type in the element type table.
static_assert(std::is_same_v<qx::element::fundamental_type_for<element::Type_t::boolean>, char>);
static_assert(std::is_same_v<qx::element::fundamental_type_for<element::Type_t::f8e5m2>, qx::float8_e5m2>);
static_assert(qx::element::element_type_traits<element::Type_t::u3>::packed);

TEST(ElementDispatch, CallsTheKernelOfTheMatchingTypeOnly) {
    int calls = 0;
    // Only the listed codes are candidates, and the lambda's template parameter receives the C++
    // type of the one that matches.
    const bool found = qx::dispatch_element_type<element::Type_t::f32, element::Type_t::bf16>(
        element::bf16, [&]<class T>() {
            ++calls;
            EXPECT_TRUE((std::is_same_v<T, qx::bfloat16>));
        });
    EXPECT_TRUE(found);
    // i32 is not among real_types, so nothing runs, the call returns false and calls stays at 1.
    EXPECT_FALSE(qx::dispatch_element_type(qx::element::real_types{}, element::i32, [&]<class T>() { ++calls; }));
    EXPECT_EQ(calls, 1);
    element::Type_t code = element::Type_t::dynamic;
    // dispatch_element_code passes the code itself as the template argument instead of a C++ type.
    EXPECT_TRUE(qx::dispatch_element_code(qx::element::numeric_types{}, element::u16,
                                          [&]<element::Type_t ET>() { code = ET; }));
    EXPECT_EQ(code, element::Type_t::u16);
}
