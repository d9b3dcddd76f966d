// Trigonometric and hyperbolic operations, Sign, the classification of reals and the bitwise
// operations: inference over dynamic shapes, refused inputs, the edges of evaluation and the
// round trip through IR files.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "error_checks.hpp"
#include "quorvix/op/bitwise.hpp"
#include "quorvix/op/equal.hpp"
#include "quorvix/op/is_finite.hpp"
#include "quorvix/op/sign.hpp"
#include "quorvix/op/trigonometric.hpp"
#include "window_op_helpers.hpp"

using namespace qx;
using qx::test::param;

namespace {

// A shape of unknown rank; the cases below expect it to pass through unary ops and to absorb a
// broadcast partner, so BitwiseXor of {1} with it stays of unknown rank.
const PartialShape dynamic_rank = PartialShape::dynamic();

// Each case builds a node and states the output element type and partial shape it must infer.
// IsInf and IsNaN give boolean, even from a dynamic element type; the other ops keep their input
// type. Binary ops broadcast: {2, -1} with {3} settles the unknown last dimension to 3, giving {2,
// 3}, and {4, 1} with {5} gives {4, 5}. The interval 2..5 passes through Sign unchanged.
TEST(ElementwiseOperations, InferTypesAndShapes) {
    const auto data = param(element::f32, {-1, 3});
    struct Case {
        std::shared_ptr<Node> node;
        element::Type type;
        PartialShape shape;
    };
    const Case cases[] = {
        {std::make_shared<op::v0::Tan>(data), element::f32, {-1, 3}},
        {std::make_shared<op::v3::Atanh>(param(element::f16, dynamic_rank)), element::f16, dynamic_rank},
        {std::make_shared<op::v0::Sign>(param(element::i8, {Dimension(2, 5)})), element::i8, {Dimension(2, 5)}},
        {std::make_shared<op::v10::IsInf>(data), element::boolean, {-1, 3}},
        {std::make_shared<op::v10::IsNaN>(param(element::dynamic, {4})), element::boolean, {4}},
        {std::make_shared<op::v13::BitwiseAnd>(param(element::u8, {2, -1}), param(element::u8, {3})), element::u8, {2, 3}},
        {std::make_shared<op::v13::BitwiseXor>(param(element::boolean, {1}), param(element::boolean, dynamic_rank)),
         element::boolean, dynamic_rank},
        {std::make_shared<op::v13::BitwiseNot>(param(element::i64, {-1})), element::i64, {-1}},
        {std::make_shared<op::v15::BitwiseRightShift>(param(element::i32, {4, 1}), param(element::i32, {5})),
         element::i32, {4, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node->get_type_name());
        EXPECT_EQ(c.node->get_output_element_type(0), c.type);
        EXPECT_EQ(c.node->get_output_partial_shape(0), c.shape);
    }
}

// Each lambda constructs an op on the stack, and expect_error requires construction to fail with a
// message holding the given text. Shifts refuse boolean while And, Or and Not accept it. The last
// two cases fail on i32 mixed with i64, and on shapes {2} and {3}, which cannot broadcast because
// neither is 1.
TEST(ElementwiseOperations, RefuseInputsOfTheWrongKind) {
    using test::expect_error;
    expect_error([] { op::v10::IsNaN(param(element::i32, {2})); }, "must be a floating-point type. Got: i32");
    expect_error([] { op::v0::Asin(param(element::boolean, {2})); }, "cannot have boolean or string element type");
    expect_error([] { op::v13::BitwiseOr(param(element::f32, {2}), param(element::f32, {2})); },
                 "must be an integer or boolean type. Got: f32");
    expect_error([] { op::v15::BitwiseLeftShift(param(element::boolean, {2}), param(element::boolean, {2})); },
                 "must be an integer type. Got: boolean");
    expect_error([] { op::v13::BitwiseNot(param(element::f16, {2})); }, "must be an integer or boolean type");
    expect_error([] { op::v13::BitwiseAnd(param(element::i32, {2}), param(element::i64, {2})); },
                 "Arguments do not have the same element type");
    expect_error([] { op::v13::BitwiseAnd(param(element::i32, {2}), param(element::i32, {3})); },
                 "Argument shapes are inconsistent");
}

// Shifts by the type's width or more, or by negative amounts, and the wrap of signed values.
TEST(ElementwiseOperations, ShiftsNeverShiftOutOfRange) {
    // Builds both inputs as one-dimensional tensors of a.size() elements, runs the node and
    // returns its first output as doubles, which hold 2 to the 63 exactly for the u64 case.
    const auto run = [](std::shared_ptr<Node> node, const element::Type& type, std::vector<double> a,
                        std::vector<double> b) {
        const Shape shape{a.size()};
        return test::values(test::run(*node, {test::tensor(type, shape, a), test::tensor(type, shape, b)})[0]);
    };
    const auto left = std::make_shared<op::v15::BitwiseLeftShift>(param(element::i8, {-1}), param(element::i8, {-1}));
    // Left shift on i8: 1 << 7 is 128 and wraps to -128; shifts by 8, by 100 and by -1 all give 0;
    // -1 << 1 is -2, and a shift by 0 keeps 5.
    EXPECT_EQ(run(left, element::i8, {1, 1, 1, 3, -1, 5}, {7, 8, 100, -1, 1, 0}),
              (std::vector<double>{-128, 0, 0, 0, -2, 5}));
    const auto right = std::make_shared<op::v15::BitwiseRightShift>(param(element::i8, {-1}), param(element::i8, {-1}));
    // Right shift keeps the sign: -128 >> 7 is -1, and so is a shift by 9, past the width; 100 >>
    // 8 and a shift by -3 give 0; -7 >> 1 rounds down to -4.
    EXPECT_EQ(run(right, element::i8, {-128, -128, 100, 100, -7}, {7, 9, 8, -3, 1}),
              (std::vector<double>{-1, -1, 0, 0, -4}));
    const auto u64 = std::make_shared<op::v15::BitwiseLeftShift>(param(element::u64, {-1}), param(element::u64, {-1}));
    // On u64, 1 << 63 is 2 to the 63, while a shift by the full width of 64 gives 0.
    EXPECT_EQ(run(u64, element::u64, {1, 1}, {63, 64}), (std::vector<double>{9223372036854775808.0, 0}));
}

TEST(ElementwiseOperations, BooleansCombineByTruth) {
    // Any non-zero byte is true; the results are 0 or 1.
    Tensor a(element::boolean, Shape{4}), b(element::boolean, Shape{4});
    // A bytewise Xor of 7 and 1 would give 6 and a bytewise Not of 2 would give 253; the expected
    // results follow truth instead, so both are 0.
    const char av[] = {0, 2, 0, 7}, bv[] = {0, 0, 5, 1};
    // The bytes go in through a char pointer, so values other than 0 and 1 reach the operations.
    std::copy(av, av + 4, static_cast<char*>(a.data()));
    std::copy(bv, bv + 4, static_cast<char*>(b.data()));
    const auto pa = param(element::boolean, {4}), pb = param(element::boolean, {4});
    EXPECT_EQ(test::values(test::run(op::v13::BitwiseAnd(pa, pb), {a, b})[0]), (std::vector<double>{0, 0, 0, 1}));
    EXPECT_EQ(test::values(test::run(op::v13::BitwiseOr(pa, pb), {a, b})[0]), (std::vector<double>{0, 1, 1, 1}));
    EXPECT_EQ(test::values(test::run(op::v13::BitwiseXor(pa, pb), {a, b})[0]), (std::vector<double>{0, 1, 1, 0}));
    EXPECT_EQ(test::values(test::run(op::v13::BitwiseNot(pa), {a})[0]), (std::vector<double>{1, 0, 1, 0}));
}

// Sign maps -0.0 and 0.0 to 0 and the infinities to -1 and 1, and keeps NaN as NaN; the
// classifiers give 0 or 1 for each of the same seven values.
TEST(ElementwiseOperations, SignAndClassificationAtTheEdges) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> x{-inf, -2.5, -0.0, 0.0, 3.0, inf, nan};
    const auto data = param(element::f32, {7});
    const Tensor input = test::tensor(element::f32, Shape{7}, x);
    const auto sign = test::values(test::run(op::v0::Sign(data), {input})[0]);
    // NaN compares unequal to itself, so all but the last value are compared exactly and the NaN
    // is checked with isnan.
    EXPECT_EQ(std::vector<double>(sign.begin(), sign.end() - 1), (std::vector<double>{-1, -1, 0, 0, 1, 1}));
    EXPECT_TRUE(std::isnan(sign.back()));
    // With detect_negative off, IsInf flags only +inf, the sixth element.
    op::v10::IsInf::Attributes positive_only;
    positive_only.detect_negative = false;
    EXPECT_EQ(test::values(test::run(op::v10::IsInf(data, positive_only), {input})[0]),
              (std::vector<double>{0, 0, 0, 0, 0, 1, 0}));
    // IsFinite is false for both infinities and for NaN, and true for -0.0 and 0.0.
    EXPECT_EQ(test::values(test::run(op::v10::IsFinite(data), {input})[0]), (std::vector<double>{0, 1, 1, 1, 1, 0, 0}));
    EXPECT_EQ(test::values(test::run(op::v10::IsNaN(data), {input})[0]), (std::vector<double>{0, 0, 0, 0, 0, 0, 1}));
    // Unsigned values have no negative side.
    const auto u8_sign = test::run(op::v0::Sign(param(element::u8, {3})), {test::tensor(element::u8, Shape{3}, {0, 1, 255})});
    EXPECT_EQ(test::values(u8_sign[0]), (std::vector<double>{0, 1, 1}));
}

// Equal broadcasts the {2} row across both rows of the {2, 2} input, so only the first pair, cat
// against cat, matches.
TEST(ElementwiseOperations, EqualComparesStrings) {
    Tensor a(element::string, Shape{2, 2}), b(element::string, Shape{2});
    const std::string av[] = {"cat", "dog", "", "cat"}, bv[] = {"cat", ""};
    std::copy(av, av + 4, a.data<std::string>());
    std::copy(bv, bv + 2, b.data<std::string>());
    const op::v1::Equal equal(param(element::string, {2, 2}), param(element::string, {2}));
    EXPECT_EQ(test::values(test::run(equal, {a, b})[0]), (std::vector<double>{1, 0, 0, 0}));
}

// Each operation comes back from the IR files with its version and attributes.
TEST(ElementwiseOperations, RoundTripThroughIRFiles) {
    // A default attribute value is changed so that the round trip must carry it.
    op::v10::IsInf::Attributes negative_only;
    negative_only.detect_positive = false;
    const auto f = param(element::f32, {2, -1});
    const auto i = param(element::i16, {2, -1});
    // BitwiseAnd uses AutoBroadcastType::NONE, and both of its inputs are the same parameter i.
    const std::shared_ptr<Node> nodes[] = {
        std::make_shared<op::v0::Acos>(f),
        std::make_shared<op::v3::Asinh>(f),
        std::make_shared<op::v0::Sign>(i),
        std::make_shared<op::v10::IsInf>(f, negative_only),
        std::make_shared<op::v10::IsFinite>(f),
        std::make_shared<op::v13::BitwiseNot>(i),
        std::make_shared<op::v13::BitwiseAnd>(i, i, op::AutoBroadcastType::NONE),
        std::make_shared<op::v15::BitwiseLeftShift>(i, i),
    };
    for (const auto& node : nodes) {
        SCOPED_TRACE(node->get_type_name());
        // Input 0 of every node is f or i, the only parameter its model needs, since the binary
        // nodes take i twice.
        ParameterVector params{as_type_ptr<op::v0::Parameter>(node->get_input_node_shared_ptr(0))};
        const auto restored = test::round_trip(Model(node->outputs(), params));
        std::shared_ptr<Node> copy;
        // The restored op is found by its type info, which holds name and version; if several
        // matched, the last would be kept.
        for (const auto& op : restored->get_ordered_ops())
            if (op->get_type_info() == node->get_type_info())
                copy = op;
        // ASSERT ends the whole test when no op matched, before copy is dereferenced.
        ASSERT_TRUE(copy);
        EXPECT_EQ(test::attribute_values(*copy), test::attribute_values(*node));
        EXPECT_EQ(copy->get_output_element_type(0), node->get_output_element_type(0));
        EXPECT_EQ(copy->get_output_partial_shape(0), node->get_output_partial_shape(0));
    }
}

}  // namespace
