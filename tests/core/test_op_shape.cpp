// Shape operations: ShapeOf, Reshape, Squeeze, Unsqueeze, and the shape sub-graphs whose values
// bound evaluation follows through them.

#include <gtest/gtest.h>

#include <limits>

#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/base/symbol.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/gather.hpp"
#include "quorvix/op/range.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/op/squeeze.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "shape_ops_test_util.hpp"

using namespace qx;
using namespace qx::test;
using op::v0::Concat;
using op::v0::Constant;
using op::v0::ShapeOf;
using op::v0::Squeeze;
using op::v0::Unsqueeze;
using op::v1::Reshape;

namespace {

// This is the upper bound reported for a dimension with no limit. It is also the top of the
// integer range used in the Range overflow check.
constexpr int64_t i64_max = std::numeric_limits<int64_t>::max();

// The text form uses "?" for a dynamic dimension, "a..b" for an interval and "[...]" for an
// unknown rank.
PartialShape ps(const std::string& text) {
    return PartialShape(text);
}

}  // namespace

TEST(ShapeOf, ShapesTypesAndValues) {
    auto x = param(element::f32, ps("[2,?,1..4]"));
    // ShapeOf returns a 1-D tensor whose length is the input rank. When the rank is unknown, that
    // length is "?".
    EXPECT_EQ(std::make_shared<ShapeOf>(x)->get_output_partial_shape(0), PartialShape{3});
    EXPECT_EQ(std::make_shared<ShapeOf>(param(element::f32, PartialShape::dynamic()))->get_output_partial_shape(0),
              ps("[?]"));
    auto v3 = std::make_shared<op::v3::ShapeOf>(x, element::i32);
    EXPECT_EQ(v3->get_output_element_type(0), element::i32);
    // v3 lets the caller choose the output type, but only i32 or i64 are accepted.
    expect_error([&] { std::make_shared<op::v3::ShapeOf>(x, element::f32); }, "Output type must be i32 or i64");

    const Tensor input = iota_f32({2, 5, 3});
    EXPECT_EQ(values_of<int64_t>(run(std::make_shared<ShapeOf>(x), {{x, input}})), (std::vector<int64_t>{2, 5, 3}));
    const Tensor shape32 = run(v3, {{x, input}});
    EXPECT_EQ(shape32.get_element_type(), element::i32);
    EXPECT_EQ(values_of<int32_t>(shape32), (std::vector<int32_t>{2, 5, 3}));

    // Bounds come from the partial shape alone; unbounded is the type's largest value.
    const auto [lower, upper] = util::evaluate_both_bounds(std::make_shared<ShapeOf>(x));
    // An unknown dimension has lower bound 0, and the interval 1..4 gives 1 and 4.
    EXPECT_EQ(values_of<int64_t>(lower), (std::vector<int64_t>{2, 0, 1}));
    EXPECT_EQ(values_of<int64_t>(upper), (std::vector<int64_t>{2, i64_max, 4}));
    // In i32 an unbounded dimension is capped at the i32 maximum instead of the i64 one.
    EXPECT_EQ(values_of<int32_t>(util::evaluate_upper_bound(v3)),
              (std::vector<int32_t>{2, std::numeric_limits<int32_t>::max(), 4}));
    // A static input folds to a constant.
    auto folded = util::get_constant_from_source(std::make_shared<ShapeOf>(param(element::f32, ps("[4,1]"))));
    ASSERT_TRUE(folded);
    EXPECT_EQ(folded->cast_vector<int64_t>(), (std::vector<int64_t>{4, 1}));
}

TEST(Reshape, ShapeInferenceFromConstantTargets) {
    // A case whose expected text starts with '[' is a shape to compare. Any other text is matched
    // against the construction error.
    struct Case {
        std::string in;
        std::vector<int64_t> target;
        bool special_zero;
        std::string expected;  // or the start of the error
    };
    const std::vector<Case> cases = {
        {"[2,3,4]", {6, 4}, false, "[6,4]"},
        {"[2,3,4]", {-1, 4}, false, "[6,4]"},
        {"[2,3,4]", {0, -1}, true, "[2,12]"},
        {"[2,3,4]", {0, 0, 4}, true, "[2,3,4]"},
        {"[2,3,0]", {0, -1}, false, "[0,0]"},
        {"[2,3,0]", {5, -1}, false, "[5,0]"},
        {"[?,3,4]", {0, -1}, true, "[?,12]"},
        {"[2..4,3]", {-1}, false, "[6..12]"},
        {"[?,3]", {2, -1}, false, "[2,?]"},
        {"[2,?]", {0, -1}, true, "[2,?]"},
        {"[?,3]", {3, 0}, true, "[3,3]"},
        {"[...]", {0, 5}, true, "[?,5]"},
        {"[2,3]", {-1}, false, "[6]"},
        {"[]", {1, 1}, false, "[1,1]"},
        {"[2,3,4]", {5, 4}, false, "Requested output shape [5,4] is incompatible with input shape [2,3,4]"},
        {"[2,3,4]", {-1, -1}, false, "More than one dimension has size of -1"},
        {"[2,3,4]", {5, -1}, false, "Non-'-1' output dimensions do not evenly divide"},
        {"[2,3,4]", {0, -1}, false, "Cannot infer the '-1' dimension"},
        {"[2,3]", {-2, 3}, false, "Dim size cannot be less than -1"},
        {"[2,3]", {0, 0, 0}, true, "is 0 with special_zero, but the input has rank 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in + " -> " + to_text(c.target));
        auto make = [&] {
            return std::make_shared<Reshape>(param(element::f32, ps(c.in)), i64s(c.target), c.special_zero);
        };
        if (c.expected[0] == '[')
            EXPECT_EQ(make()->get_output_partial_shape(0), ps(c.expected));
        else
            expect_error(make, c.expected);
    }
    // The target shape must be an integer tensor; a float target is rejected.
    expect_error([] { std::make_shared<Reshape>(param(element::f32, ps("[2]")), param(element::f32, ps("[1]")), false); },
                 "Input 'shape' must have an integer element type");
}

TEST(Reshape, EvaluatesAnyElementType) {
    auto x = param(element::f32, ps("[2,?]"));
    // The special-zero 0 keeps 2 and the trailing 1 is fixed, so -1 stays unknown until runtime,
    // where it resolves to 3.
    auto reshape = std::make_shared<Reshape>(x, i64s({0, -1, 1}), true);
    EXPECT_EQ(reshape->get_output_partial_shape(0), ps("[2,?,1]"));
    const Tensor out = run(reshape, {{x, iota_f32({2, 3})}});
    EXPECT_EQ(out.get_shape(), Shape({2, 3, 1}));
    EXPECT_EQ(values_of<float>(out), (std::vector<float>{0, 1, 2, 3, 4, 5}));

    // Strings and packed 4-bit values move as they are.
    auto words = std::make_shared<Constant>(element::string, Shape{2, 2}, std::vector<std::string>{"a", "bb", "", "d"});
    const Tensor strings = run(std::make_shared<Reshape>(words, i64s({4}), false));
    EXPECT_EQ(strings.get_shape(), Shape{4});
    EXPECT_EQ(std::vector<std::string>(strings.data<std::string>(), strings.data<std::string>() + 4),
              (std::vector<std::string>{"a", "bb", "", "d"}));
    auto nibbles = std::make_shared<Constant>(element::u4, Shape{3}, std::vector<int>{1, 15, 7});
    EXPECT_EQ(values_of<int>(run(std::make_shared<Reshape>(nibbles, i64s({1, 3}), false))),
              (std::vector<int>{1, 15, 7}));

    // A target that is not constant gives the rank; runtime targets are checked.
    auto target = param(element::i64, ps("[3]"));
    auto dynamic = std::make_shared<Reshape>(x, target, false);
    // Only the target's length, 3, is known, so inference can give just the rank.
    EXPECT_EQ(dynamic->get_output_partial_shape(0), ps("[?,?,?]"));
    EXPECT_EQ(run(dynamic, {{x, iota_f32({2, 2})}, {target, tensor(element::i64, {3}, std::vector<int64_t>{1, 4, 1})}})
                  .get_shape(),
              Shape({1, 4, 1}));
    // The runtime target asks for 1 * 5 * 1 = 5 elements, but the input holds 4, so evaluation
    // fails.
    expect_error([&] {
        run(dynamic, {{x, iota_f32({2, 2})}, {target, tensor(element::i64, {3}, std::vector<int64_t>{1, 5, 1})}});
    }, "is incompatible with input shape [2,2]");
}

TEST(Reshape, TargetComputedFromTheInputShape) {
    // Reshape(x, Concat(Gather(ShapeOf(x), 0), [-1])): the first dimension is kept and the rest
    // flattened, even where x is dynamic.
    auto flatten = [](const PartialShape& shape) {
        auto x = param(element::f32, shape);
        auto first = std::make_shared<op::v8::Gather>(std::make_shared<ShapeOf>(x), i64s({0}), scalar(0));
        auto target = std::make_shared<Concat>(OutputVector{first, i64s({-1})}, 0);
        return std::make_shared<Reshape>(x, target, false);
    };
    EXPECT_EQ(flatten(ps("[2,3,4]"))->get_output_partial_shape(0), ps("[2,12]"));
    // The first dimension and the -1 dimension are bounded independently. The input holds 24..60
    // elements, so -1 gets ceil(24 / 5) = 5 up to 60 / 2 = 30, and the link between the two
    // dimensions is lost.
    EXPECT_EQ(flatten(ps("[2..5,3,4]"))->get_output_partial_shape(0), ps("[2..5,5..30]"));
    // With a symbol on the batch dimension the batch cancels out of the element count.
    PartialShape batch = ps("[?,3,4]");
    auto symbol = std::make_shared<Symbol>();
    batch[0].set_symbol(symbol);
    const PartialShape out = flatten(batch)->get_output_partial_shape(0);
    EXPECT_EQ(out, ps("[?,12]"));
    EXPECT_TRUE(symbol::are_equal(out[0].get_symbol(), symbol));

    // Bounds pass through: Reshape of a shape vector.
    auto y = param(element::f32, ps("[1..3,7]"));
    auto as_column = std::make_shared<Reshape>(std::make_shared<ShapeOf>(y), i64s({2, 1}), false);
    // The upper bounds of ShapeOf, {3, 7}, survive the reshape into a [2,1] column.
    EXPECT_EQ(values_of<int64_t>(util::evaluate_upper_bound(as_column)), (std::vector<int64_t>{3, 7}));
}

TEST(Squeeze, ShapeInference) {
    struct Case {
        std::string in;
        // use_axes false builds the one-input Squeeze, which removes every dimension that is
        // statically 1.
        std::vector<int64_t> axes;  // {} with use_axes false: no axes input
        bool use_axes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"[1,2,1,3]", {}, false, "[2,3]"},
        {"[1,2,1,3]", {0, -2}, true, "[2,3]"},
        {"[1,2,1,3]", {2, 2}, true, "[1,2,3]"},
        {"[?,2,1]", {0}, true, "[2,1]"},
        {"[?,2,1]", {}, false, "[...]"},
        {"[2..5,1]", {}, false, "[2..5]"},
        {"[...]", {0}, true, "[...]"},
        {"[1,2]", {1}, true, "Only axes of length 1 can be squeezed; axis 1 has length 2"},
        {"[1,2]", {2}, true, "Axis 2 is out of the tensor rank range [-2, 1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in + " " + to_text(c.axes));
        auto make = [&]() -> std::shared_ptr<Node> {
            auto x = param(element::f32, ps(c.in));
            return c.use_axes ? std::make_shared<Squeeze>(x, i64s(c.axes)) : std::make_shared<Squeeze>(x);
        };
        if (c.expected[0] == '[')
            EXPECT_EQ(make()->get_output_partial_shape(0), ps(c.expected));
        else
            expect_error(make, c.expected);
    }
    // v15 with allow_axis_skip keeps an axis that is not 1, and a dynamic one leaves the rank open.
    auto skip = std::make_shared<op::v15::Squeeze>(param(element::f32, ps("[1,2]")), i64s({0, 1}), true);
    EXPECT_EQ(skip->get_output_partial_shape(0), ps("[2]"));
    EXPECT_EQ(std::make_shared<op::v15::Squeeze>(param(element::f32, ps("[?,2]")), i64s({0}), true)
                  ->get_output_partial_shape(0),
              PartialShape::dynamic());
    expect_error([] { std::make_shared<op::v15::Squeeze>(param(element::f32, ps("[1,2]")), i64s({1}), false); },
                 "Only axes of length 1");
    // The same name resolves to v15 in opset 15 and to the older Squeeze in opset 14.
    EXPECT_EQ(get_opset(15).create("Squeeze")->get_type_info(), op::v15::Squeeze::get_type_info_static());
    EXPECT_EQ(get_opset(14).create("Squeeze")->get_type_info(), Squeeze::get_type_info_static());
}

TEST(Unsqueeze, ShapeInference) {
    struct Case {
        std::string in;
        std::vector<int64_t> axes;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"[2,3]", {0}, "[1,2,3]"},
        {"[2,3]", {-1, 1}, "[2,1,3,1]"},
        {"[]", {0, 1}, "[1,1]"},
        {"[?,3]", {2}, "[?,3,1]"},
        {"[...]", {0}, "[...]"},
        {"[2,3]", {1, -3}, "Axis 1 is given more than once"},
        {"[2,3]", {3}, "Axis 3 is out of the tensor rank range [-3, 2]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in + " " + to_text(c.axes));
        auto make = [&] { return std::make_shared<Unsqueeze>(param(element::f32, ps(c.in)), i64s(c.axes)); };
        if (c.expected[0] == '[')
            EXPECT_EQ(make()->get_output_partial_shape(0), ps(c.expected));
        else
            expect_error(make, c.expected);
    }
    // A non-constant axes input of length 2 fixes only the output rank, 1 + 2 = 3.
    auto axes = param(element::i64, ps("[2]"));
    EXPECT_EQ(std::make_shared<Unsqueeze>(param(element::f32, ps("[5]")), axes)->get_output_partial_shape(0),
              ps("[?,?,?]"));
}

TEST(SqueezeUnsqueeze, EvaluateAndCarryBoundsAndSymbols) {
    auto x = param(element::f32, ps("[1,3]"));
    // Squeezing [1,3] without axes gives [3], and unsqueezing at -1 appends a 1, giving [3,1].
    const Tensor out = run(std::make_shared<Unsqueeze>(std::make_shared<Squeeze>(x), i64s({-1})), {{x, iota_f32({1, 3})}});
    EXPECT_EQ(out.get_shape(), Shape({3, 1}));
    EXPECT_EQ(values_of<float>(out), (std::vector<float>{0, 1, 2}));

    // A scalar taken out of a shape and put back as a 1-D value keeps its bounds and symbol.
    PartialShape shape = ps("[4..8,2]");
    auto symbol = std::make_shared<Symbol>();
    shape[0].set_symbol(symbol);
    auto y = param(element::f32, shape);
    // Gather with a scalar index yields a scalar. Unsqueeze makes it [1], Squeeze turns it back
    // into a scalar, and the final Unsqueeze makes it [1] again. Value bounds and the symbol must
    // survive every step.
    auto dim = std::make_shared<op::v8::Gather>(std::make_shared<ShapeOf>(y), scalar(0), scalar(0));
    auto back = std::make_shared<Unsqueeze>(std::make_shared<Squeeze>(std::make_shared<Unsqueeze>(dim, scalar(0))),
                                            scalar(0));
    PartialShape value;
    ASSERT_TRUE(util::evaluate_as_partial_shape(back, value));
    EXPECT_EQ(value, ps("[4..8]"));
    EXPECT_TRUE(symbol::are_equal(value[0].get_symbol(), symbol));
}

TEST(Range, LengthsAndValues) {
    // Element count is ceil((stop - start) / step), clamped at 0. For example, 0, 10, 3 gives
    // ceil(10 / 3) = 4 values, and 5, 0, -2 gives ceil(-5 / -2) = 3.
    auto scalar_of = [](const element::Type& type, double value) {
        return std::make_shared<Constant>(type, Shape{}, std::vector<double>{value});
    };
    auto range = [&](double start, double stop, double step, const element::Type& out,
                     const element::Type& in = element::f64) {
        return std::make_shared<op::v4::Range>(scalar_of(in, start), scalar_of(in, stop), scalar_of(in, step), out);
    };
    EXPECT_EQ(values_of<int64_t>(run(range(0, 10, 3, element::i64, element::i32))), (std::vector<int64_t>{0, 3, 6, 9}));
    EXPECT_EQ(values_of<int32_t>(run(range(5, 0, -2, element::i32))), (std::vector<int32_t>{5, 3, 1}));
    EXPECT_EQ(values_of<float>(run(range(0.5, 2, 0.5, element::f32))), (std::vector<float>{0.5f, 1, 1.5f}));
    // Integer outputs take the inputs converted first: 0.7, 4.9, 1.9 become 0, 4, 1.
    EXPECT_EQ(values_of<int8_t>(run(range(0.7, 4.9, 1.9, element::i8))), (std::vector<int8_t>{0, 1, 2, 3}));
    // Here stop is below start with a positive step, so the count is negative and clamps to 0.
    EXPECT_EQ(range(3, 1, 1, element::f16)->get_output_partial_shape(0), PartialShape{0});
    EXPECT_EQ(run(range(3, 1, 1, element::f16)).get_shape(), Shape{0});
    // Exact at the ends of the integer range.
    auto big = std::make_shared<op::v4::Range>(scalar(i64_max - 2), scalar(i64_max), scalar(1), element::i64);
    EXPECT_EQ(values_of<int64_t>(run(big)), (std::vector<int64_t>{i64_max - 2, i64_max - 1}));

    auto start = param(element::i32, PartialShape{});
    // A non-constant start leaves the length unknown, though the output is still 1-D.
    EXPECT_EQ(std::make_shared<op::v4::Range>(start, scalar(4), scalar(1), element::i32)->get_output_partial_shape(0),
              ps("[?]"));
    expect_error([&] { range(0, 1, 0, element::f32); }, "'step' cannot be zero");
    // 0.5 converts to 0 in i32, so the step is rejected after conversion.
    expect_error([&] { range(0, 1, 0.5, element::i32); }, "'step' cannot be zero (in i32)");
    expect_error([&] { range(0, 1, 1, element::boolean); }, "output_type must be a numeric type");
    // i64s({0}) is a 1-D tensor, not a scalar, so start is rejected.
    expect_error([&] { std::make_shared<op::v4::Range>(i64s({0}), scalar(4), scalar(1), element::i32); },
                 "'start' must be a scalar");
}
