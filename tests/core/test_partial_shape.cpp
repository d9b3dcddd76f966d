/*
 * Tests PartialShape, a shape whose rank may be unknown and whose dimensions may be unknown or
 * bounded intervals. The cases cover parsing and printing its text form, rank and staticness
 * queries, the compatible, relaxes, refines and same_scheme relations, min and max shapes, checked
 * indexing, and the plain and broadcasting merges. Each table-driven test runs its cases under
 * SCOPED_TRACE, so a failure names the case. A failing merge must leave its destination untouched,
 * and ill-formed text or an out-of-range index must raise qx::Exception.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>

#include "quorvix/base/except.hpp"
#include "quorvix/base/partial_shape.hpp"

using qx::Dimension;
using qx::PartialShape;
using qx::Shape;

namespace {
// A default Dimension is fully dynamic and is written as ? in text.
const Dimension any;
const PartialShape dynamic_rank = PartialShape::dynamic();
}  // namespace

TEST(PartialShape, TextRoundTrip) {
    struct Case {
        const char* text;
        PartialShape shape;
        const char* written;
    };
    // Brackets may be square, curly or absent, and spaces are ignored. 2..5 gives an interval and
    // 4.. one with no upper bound. A bare ?, ... or [...] means unknown rank, while empty text is
    // rank zero.
    const Case cases[] = {
        {"[1,?,3]", {1, any, 3}, "[1,?,3]"},
        {" [ 1 , 2..5 , 4.. ] ", {1, Dimension(2, 5), Dimension(4, -1)}, "[1,2..5,4..]"},
        {"1, ?, 3", {1, any, 3}, "[1,?,3]"},
        {"{2,3}", {2, 3}, "[2,3]"},
        {"[]", {}, "[]"},
        {"", {}, "[]"},
        {"[?]", {any}, "[?]"},
        {"[...]", dynamic_rank, "[...]"},
        {"...", dynamic_rank, "[...]"},
        {"?", dynamic_rank, "[...]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const PartialShape parsed{std::string(c.text)};
        EXPECT_EQ(parsed, c.shape);
        EXPECT_EQ(parsed.to_string(), c.written);
        std::ostringstream ss;
        ss << parsed;
        EXPECT_EQ(ss.str(), c.written);
        // Writing the shape and parsing it again must give back an equal shape.
        EXPECT_EQ(PartialShape(parsed.to_string()), parsed);
    }
}

TEST(PartialShape, TextRejected) {
    // Unbalanced or mismatched brackets, empty entries, non-numbers, wrong separators, negative
    // sizes and nesting all throw.
    for (const char* text : {"[1,2", "1,2]", "[1,,2]", "[1,x]", "[1;2]", "[1,2}", "[-2]", "[[1]]"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(PartialShape{std::string(text)}, qx::Exception);
    }
}

TEST(PartialShape, RankAndStaticness) {
    EXPECT_FALSE(dynamic_rank.rank_is_static());
    EXPECT_EQ(dynamic_rank.rank(), any);
    EXPECT_EQ(dynamic_rank.size(), 0u);
    EXPECT_TRUE(dynamic_rank.is_dynamic());
    EXPECT_EQ(PartialShape::dynamic(3), PartialShape({any, any, any}));
    // A rank that is itself an interval gives the same unknown-rank shape.
    EXPECT_EQ(PartialShape::dynamic(Dimension(1, 3)), dynamic_rank);
    EXPECT_TRUE(PartialShape({}).is_static());
    EXPECT_TRUE(PartialShape({2, 3}).is_static());
    EXPECT_FALSE(PartialShape({2, Dimension(3, 4)}).is_static());
    EXPECT_EQ(PartialShape({2, 3}).rank(), Dimension(2));
    EXPECT_TRUE(PartialShape({2, any}).all_non_negative());
    // -1 in a plain vector of sizes stands for a dynamic dimension.
    EXPECT_EQ(PartialShape(std::vector<Dimension::value_type>{2, -1}), PartialShape({2, any}));
    EXPECT_EQ(PartialShape(Shape{4, 5}), PartialShape({4, 5}));

    // Editing the dimensions gives the shape a static rank.
    PartialShape grown = dynamic_rank;
    // The shape starts with no dimensions, so one push_back gives rank one.
    grown.push_back(4);
    EXPECT_EQ(grown, PartialShape({4}));
}

TEST(PartialShape, Relations) {
    struct Case {
        PartialShape a, b;
        bool compatible, relaxes, refines, same_scheme, equal;
    };
    // In the 2..8 against 4..10 row the intervals overlap, so the shapes are compatible and share
    // a scheme, yet neither relaxes nor refines the other. {1,?} relaxes {1,5} because its
    // dimension admits every value the other does.
    const Case cases[] = {
        {{1, 2}, {1, 2}, true, true, true, true, true},
        {{1, 2}, {1, 3}, false, false, false, false, false},
        {{1, 2}, {1, 2, 3}, false, false, false, false, false},
        {{1, any}, {1, 5}, true, true, false, false, false},
        {{1, Dimension(2, 8)}, {1, Dimension(4, 10)}, true, false, false, true, false},
        {dynamic_rank, {1, 2}, true, true, false, false, false},
        {{1, 2}, dynamic_rank, true, false, true, false, false},
        {dynamic_rank, dynamic_rank, true, true, true, true, true},
        {{}, {}, true, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(c.a.compatible(c.b), c.compatible);
        EXPECT_EQ(c.a.relaxes(c.b), c.relaxes);
        EXPECT_EQ(c.a.refines(c.b), c.refines);
        EXPECT_EQ(c.a.same_scheme(c.b), c.same_scheme);
        EXPECT_EQ(c.a == c.b, c.equal);
        EXPECT_EQ(c.a != c.b, !c.equal);
    }
}

TEST(PartialShape, BoundsAndUniqueShape) {
    const PartialShape shape{2, Dimension(1, 8), Dimension(3, -1)};
    EXPECT_EQ(shape.get_min_shape(), Shape({2, 1, 3}));
    // An upper bound that is left open shows up in the max shape as Interval::s_max.
    EXPECT_EQ(shape.get_max_shape(), Shape({2, 8, static_cast<size_t>(qx::Interval::s_max)}));
    EXPECT_THROW(shape.get_shape(), qx::Exception);
    EXPECT_THROW(shape.to_shape(), qx::Exception);
    EXPECT_EQ(PartialShape({2, 3}).to_shape(), Shape({2, 3}));
    EXPECT_EQ(PartialShape({}).to_shape(), Shape());
    EXPECT_THROW(dynamic_rank.get_min_shape(), qx::Exception);
    EXPECT_THROW(dynamic_rank.get_max_shape(), qx::Exception);
    EXPECT_THROW(dynamic_rank.to_shape(), qx::Exception);
}

TEST(PartialShape, IndexingStaysInside) {
    PartialShape shape{1, 2, 3};
    // Negative indices count from the end: -1 is the last dimension and -3 the first of three.
    EXPECT_EQ(shape[-1], Dimension(3));
    EXPECT_EQ(shape[-3], Dimension(1));
    shape[1] = Dimension(5, 6);
    EXPECT_EQ(shape, PartialShape({1, Dimension(5, 6), 3}));
    // 3 is one past the end and -4 one before the start, so both throw, on the mutable and the
    // const operator alike.
    for (std::ptrdiff_t index : {3, -4, 100}) {
        SCOPED_TRACE(index);
        EXPECT_THROW(shape[index], qx::Exception);
        EXPECT_THROW(std::as_const(shape)[index], qx::Exception);
    }
    EXPECT_THROW(dynamic_rank[0], qx::Exception);
}

TEST(PartialShape, MergeInto) {
    struct Case {
        PartialShape dst, src;
        bool merges;
        PartialShape merged;
    };
    // Merging intersects intervals, so 1..10 with 5..20 gives 5..10, and a ? takes the other
    // side's value.
    const Case cases[] = {
        {{1, any}, {any, 4}, true, {1, 4}},
        {{Dimension(1, 10), 3}, {Dimension(5, 20), any}, true, {Dimension(5, 10), 3}},
        {dynamic_rank, {2, 3}, true, {2, 3}},
        {{2, 3}, dynamic_rank, true, {2, 3}},
        {dynamic_rank, dynamic_rank, true, dynamic_rank},
        {{2, 3}, {2, 4}, false, {}},
        {{2, 3}, {2, 3, 4}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.dst << " with " << c.src);
        PartialShape dst = c.dst;
        EXPECT_EQ(PartialShape::merge_into(dst, c.src), c.merges);
        // A failed merge leaves the destination as it was.
        EXPECT_EQ(dst, c.merges ? c.merged : c.dst);
    }
}

TEST(PartialShape, BroadcastMergeInto) {
    struct Case {
        PartialShape dst, src;
        bool broadcasts;
        PartialShape result;
    };
    // Shapes align from the right, and the shorter one is padded with ones. {8,1,6,1} with {7,1,5}
    // pairs 8 with 1, 1 with 7, 6 with 1 and 1 with 5, giving {8,7,6,5}. {2,1} with {8,4,3} fails
    // at 2 against 4. An unknown rank on either side makes the result unknown.
    const Case cases[] = {
        {{8, 1, 6, 1}, {7, 1, 5}, true, {8, 7, 6, 5}},
        {{5, 4}, {1}, true, {5, 4}},
        {{4}, {3, 1}, true, {3, 4}},
        {{}, {2, 3}, true, {2, 3}},
        {{3}, {4}, false, {}},
        {{2, 1}, {8, 4, 3}, false, {}},
        {{any, 3}, {4, 1}, true, {4, 3}},
        // Only the left may be 1: it is 1 or equal to the right, so the right bounds the result.
        {{Dimension(1, 4), 3}, {Dimension(2, 6), 3}, true, {Dimension(2, 6), 3}},
        // Both may be 1: either may stretch to the other.
        {{Dimension(1, 4)}, {Dimension(0, 2)}, true, {Dimension(0, 4)}},
        {dynamic_rank, {2, 3}, true, dynamic_rank},
        {{2, 3}, dynamic_rank, true, dynamic_rank},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.dst << " with " << c.src);
        PartialShape dst = c.dst;
        EXPECT_EQ(PartialShape::broadcast_merge_into(dst, c.src), c.broadcasts);
        EXPECT_EQ(dst, c.broadcasts ? c.result : c.dst);
    }
}

TEST(PartialShape, MergeRank) {
    // Merging an unknown rank leaves the shape alone, and a known rank fixes it to that many
    // dynamic dimensions. A different rank after that fails.
    PartialShape shape = dynamic_rank;
    EXPECT_TRUE(shape.merge_rank(any));
    EXPECT_EQ(shape, dynamic_rank);
    EXPECT_TRUE(shape.merge_rank(2));
    EXPECT_EQ(shape, PartialShape({any, any}));
    EXPECT_TRUE(shape.merge_rank(2));
    EXPECT_FALSE(shape.merge_rank(3));
}
