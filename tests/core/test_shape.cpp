/*
 * Checks the Shape text parser and printer, signed element access, the axis_length and shape_size
 * helpers, and the two text forms of Strides, each against fixed expected values or an expected
 * qx::Exception.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

#include "quorvix/base/except.hpp"
#include "quorvix/base/shape.hpp"
#include "quorvix/base/strides.hpp"

using qx::Shape;
using qx::Strides;

TEST(Shape, TextRoundTrip) {
    struct Case {
        const char* text;
        Shape shape;
    };
    // Brackets, braces, bare lists and surrounding spaces are all accepted, and both "[]" and an
    // empty string parse to a shape with no axes.
    const Case cases[] = {
        {"[1,2,3]", {1, 2, 3}}, {"1,2,3", {1, 2, 3}}, {"{1, 2, 3}", {1, 2, 3}},
        {" [ 0 ] ", {0}},       {"[]", {}},           {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Shape parsed{std::string(c.text)};
        EXPECT_EQ(parsed, c.shape);
        // Printing always gives the bracketed, space-free form, so parsing that text again must
        // give back the same shape.
        EXPECT_EQ(Shape(parsed.to_string()), parsed);
    }
    std::ostringstream ss;
    ss << Shape{2, 3};
    EXPECT_EQ(ss.str(), "[2,3]");
    EXPECT_EQ(Shape{}.to_string(), "[]");
}

TEST(Shape, TextRejected) {
    for (const char* text : {"[1,?]", "[-1]", "[1,,2]", "[1", "[1.5]", "[1..3]", "abc"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(Shape{std::string(text)}, qx::Exception);
    }
}

TEST(Shape, IndexingStaysInside) {
    Shape shape{2, 3, 4};
    // Negative indices count from the end, so -1 is the last axis and -3 the first of three.
    EXPECT_EQ(shape[-1], 4u);
    EXPECT_EQ(shape[-3], 2u);
    shape[0] = 7;
    EXPECT_EQ(shape, Shape({7, 3, 4}));
    for (std::ptrdiff_t index : {3, -4}) {
        SCOPED_TRACE(index);
        EXPECT_THROW(shape[index], qx::Exception);
        EXPECT_THROW(std::as_const(shape)[index], qx::Exception);
    }
}

TEST(Shape, AxisLengthRefusesNegatives) {
    EXPECT_EQ(qx::axis_length(0), 0u);
    EXPECT_EQ(qx::axis_length(5), 5u);
    EXPECT_THROW(qx::axis_length(-1), qx::Exception);
}

TEST(Shape, ShapeSize) {
    // A shape with no axes has size 1, the empty product, while any zero-length axis makes the
    // size 0.
    EXPECT_EQ(qx::shape_size(Shape{}), 1u);
    EXPECT_EQ(qx::shape_size(Shape{2, 3, 4}), 24u);
    EXPECT_EQ(qx::shape_size(Shape{2, 0, 4}), 0u);
}

TEST(Strides, TextForms) {
    EXPECT_EQ(Strides({4, 1}).to_string(), "4, 1");
    EXPECT_EQ(Strides{}.to_string(), "");
    std::ostringstream ss;
    ss << Strides{12, 4};
    EXPECT_EQ(ss.str(), "Strides{12, 4}");
}
