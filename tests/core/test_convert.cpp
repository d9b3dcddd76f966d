/*
 * Tests the Convert operation by evaluating a Convert node on concrete tensors and reading its
 * output back as doubles through a Constant. The `convert` helper checks the output element type
 * and shape on every call, so each test only compares values. Inputs are built through Constant
 * from doubles, so they hold whatever Constant's own conversion makes of those doubles. The tests
 * cover every pair of numeric types, rounding and saturation edge cases, and large inputs checked
 * against Constant's direct conversion. They also cover a strided region input, string-to-string
 * copying, and node validation, cloning and attribute visiting.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "error_checks.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/parameter.hpp"

using qx::PartialShape;
using qx::Shape;
using qx::Tensor;
using qx::TensorVector;
using qx::op::v0::Constant;
using qx::op::v0::Convert;
namespace element = qx::element;

namespace {

using qx::test::expect_error;

// The values of `input` converted by a Convert node to `type`, read back as doubles.
std::vector<double> convert(const Tensor& input, const element::Type& type) {
    // The fully dynamic shape lets one node take inputs of any shape; evaluate takes the real
    // shape from the input tensor.
    auto parameter = std::make_shared<qx::op::v0::Parameter>(input.get_element_type(), PartialShape::dynamic());
    const Convert node(parameter, type);
    TensorVector outputs(1);
    // These are EXPECT rather than ASSERT checks because ASSERT cannot return from a function that
    // returns a value; a failure is recorded and the output is still read back.
    EXPECT_TRUE(node.evaluate(outputs, {input}));
    EXPECT_EQ(outputs[0].get_element_type(), type);
    EXPECT_EQ(outputs[0].get_shape(), input.get_shape());
    // Wrapping the output in a Constant reuses its cast_vector to widen any element type, sub-byte
    // and 8-bit floats included, into doubles.
    return Constant(outputs[0]).cast_vector<double>();
}

Tensor tensor_of(const element::Type& type, const std::vector<double>& values) {
    return Constant(type, Shape{values.size()}, values).get_tensor_view();
}

}  // namespace

TEST(Convert, EveryNumericTypeToEveryOther) {
    // One is exact in every numeric type, so it must survive any pair of conversions.
    std::vector<element::Type> numeric;
    for (const auto& type : element::all_types())
        if (type.is_static() && type != element::string)
            numeric.push_back(type);
    // The count pins the set of static non-string types, so a newly added element type shows up
    // here as a failure.
    ASSERT_EQ(numeric.size(), 24u);
    // 24 × 24 gives 576 conversions, each through a fresh node.
    for (const auto& from : numeric)
        for (const auto& to : numeric)
            EXPECT_EQ(convert(tensor_of(from, {1, 1, 1}), to), (std::vector<double>{1, 1, 1}))
                << from << " -> " << to;
}

TEST(Convert, RoundsOnceAndSaturates) {
    struct Case {
        element::Type from;
        std::vector<double> values;
        element::Type to;
        std::vector<double> expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Expected values per case: for i8, 300 saturates to 127, -1.7 and -128.9 truncate toward
    // zero, NaN becomes 0, and infinities clamp to the range ends. For u4, -3 clamps to 0 and 17
    // to 15. Any non-zero value, negative ones included, becomes boolean 1. In f16, 2049 lies
    // halfway between 2048 and 2050 and goes to the even 2048. 16777217 is 2^24 + 1, halfway
    // between two f32 values. In f8e5m2, 1e6 overflows to infinity while 60000 stays finite.
    const std::vector<Case> cases = {
        {element::f32, {300, -1.7, 2.9, nan, -128.9, -129, INFINITY, -INFINITY}, element::i8,
         {127, -1, 2, 0, -128, -128, 127, -128}},
        {element::f32, {-1.5, 0.99, 255.9, 256, nan, INFINITY, -INFINITY}, element::u8, {0, 0, 255, 255, 0, 255, 0}},
        {element::f32, {-3, 0.5, 17, 9}, element::u4, {0, 0, 15, 9}},
        {element::i32, {-9, 7, 0}, element::i4, {-8, 7, 0}},
        {element::f32, {0.3, -0.6, 1}, element::boolean, {1, 1, 1}},
        {element::f64, {2049}, element::f16, {2048}},  // halfway: ties to even
        {element::f32, {60000, 1e6}, element::f8e5m2, {57344, INFINITY}},
        {element::f32, {500}, element::f8e4m3, {nan}},
        {element::i64, {16777217}, element::f32, {16777216}},  // halfway again
        {element::u1, {1, 0, 1}, element::f32, {1, 0, 1}},
        {element::f32, {3.3, -7}, element::f4e2m1, {3, -6}},
    };
    for (const auto& c : cases) {
        const auto got = convert(tensor_of(c.from, c.values), c.to);
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // NaN never equals itself, so NaN expectations are checked with isnan instead of
            // EXPECT_EQ.
            if (std::isnan(c.expected[i]))
                EXPECT_TRUE(std::isnan(got[i])) << c.from << " -> " << c.to << " #" << i;
            else
                EXPECT_EQ(got[i], c.expected[i]) << c.from << " -> " << c.to << " #" << i;
        }
    }
}

TEST(Convert, LargeTensorsConvertInChunksAlike) {
    // Enough elements for several parallel chunks, each starting at its own offset.
    std::vector<double> values(100003);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<double>(i % 701) - 350.5;
    for (const auto& to : {element::u8, element::i8, element::i16, element::f16}) {
        const auto got = convert(tensor_of(element::f32, values), to);
        // The reference converts the doubles straight to `to`, while `got` goes through f32 first;
        // the two must agree at every index, chunk edges included.
        const auto one_by_one = Constant(to, Shape{values.size()}, values).cast_vector<double>();
        EXPECT_EQ(got, one_by_one) << to;
    }
}

TEST(Convert, ReadsStridedInputsAndCopiesStrings) {
    Tensor t(element::i32, Shape{2, 3});
    for (int i = 0; i < 6; ++i)
        t.data<int32_t>()[i] = i;
    // Rows 0 and 1 of column 1 give elements 1 and 4 of the row-major 0..5, which are not adjacent
    // in memory, so the input must be read by its strides.
    const Tensor region(t, qx::Coordinate{0, 1}, qx::Coordinate{2, 2});
    EXPECT_EQ(convert(region, element::f32), (std::vector<double>{1, 4}));

    const Tensor strings = Constant(element::string, Shape{2}, std::vector<std::string>{"a", "bc"}).get_tensor_view();
    auto parameter = std::make_shared<qx::op::v0::Parameter>(element::string, PartialShape{2});
    // String to string is the only conversion allowed for strings, as the error checked below
    // states.
    const Convert node(parameter, element::string);
    TensorVector outputs(1);
    ASSERT_TRUE(node.evaluate(outputs, {strings}));
    EXPECT_EQ(Constant(outputs[0]).get_value_strings(), (std::vector<std::string>{"a", "bc"}));
}

TEST(Convert, Validation) {
    auto parameter = std::make_shared<qx::op::v0::Parameter>(element::f32, PartialShape{2, -1});
    const auto node = std::make_shared<Convert>(parameter, element::f16);
    EXPECT_EQ(node->get_output_element_type(0), element::f16);
    EXPECT_EQ(node->get_output_partial_shape(0), PartialShape({2, -1}));
    EXPECT_TRUE(node->has_evaluate());
    // The clone must carry the destination type over.
    const auto clone = std::dynamic_pointer_cast<Convert>(node->clone_with_new_inputs({parameter}));
    ASSERT_TRUE(clone);
    EXPECT_EQ(clone->get_destination_type(), element::f16);
    expect_error([&] { std::make_shared<Convert>(parameter, element::string); },
                 "Cannot convert f32 to string: strings convert only to strings.");
    // The destination type is the attribute "destination_type", visited as its name.
    struct Names : qx::AttributeVisitor {
        using AttributeVisitor::on_adapter;
        std::string seen;
        // Attributes of other types land in this empty overload; only string-valued ones are
        // recorded.
        void on_adapter(const std::string&, qx::ValueAccessor<void>&) override {}
        void on_adapter(const std::string& name, qx::ValueAccessor<std::string>& adapter) override {
            seen = name + "=" + adapter.get();
            // Setting through the adapter writes into the node, as the destination type check
            // below shows.
            adapter.set("i8");
        }
    } visitor;
    node->visit_attributes(visitor);
    EXPECT_EQ(visitor.seen, "destination_type=f16");
    EXPECT_EQ(node->get_destination_type(), element::i8);
}
