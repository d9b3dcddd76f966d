/*
 * Tests Interval and Dimension. Intervals clamp negative lower bounds to zero, collapse every
 * empty interval to one value, and saturate their arithmetic at s_max. Dimension wraps an
 * interval, uses -1 to mean unbounded, and parses and prints text such as "3.." and "1..10" so
 * that printing then parsing gives the same dimension back. Its relations, merge and
 * broadcast_merge are checked case by case; merge and broadcast_merge write their target only on
 * success. Symbols attached to dimensions are joined by a successful merge but play no part in
 * equality.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "quorvix/base/dimension.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/interval.hpp"
#include "quorvix/base/symbol.hpp"

using qx::Dimension;
using qx::Interval;

namespace {
// The largest bound, which stands for unbounded.
constexpr auto inf = Interval::s_max;
// A lower bound above the upper one gives the canonical empty interval that the other checks
// compare against.
const Interval empty_interval(5, 1);
}  // namespace

TEST(Interval, ConstructionCanonicalisesEmptyAndNegativeBounds) {
    // The default interval is [0, inf].
    EXPECT_EQ(Interval(), Interval(0, inf));
    EXPECT_EQ(Interval(-3, 4), Interval(0, 4));
    EXPECT_TRUE(Interval(5, 1).empty());
    // A single negative value has no non-negative point, so it is empty.
    EXPECT_TRUE(Interval(-1).empty());
    EXPECT_TRUE(Interval(0, -2).empty());
    // One canonical empty interval, whatever produced it.
    EXPECT_EQ(Interval(5, 1), Interval(9, 2));
    EXPECT_EQ(Interval(1, 2) & Interval(4, 6), empty_interval);
}

TEST(Interval, Arithmetic) {
    struct Case {
        Interval a, b, sum, difference, product;
    };
    // Difference is [a.min - b.max, a.max - b.min] with the lower end clamped at 0, e.g. [5,7] -
    // [2,3] = [2,5]. [2,3] - [5,7] has upper end 3 - 5 < 0, so it is empty. [4,9] - [1,inf] gives
    // [0,8].
    const Case cases[] = {
        {{2, 3}, {5, 7}, {7, 10}, empty_interval, {10, 21}},
        {{5, 7}, {2, 3}, {7, 10}, {2, 5}, {10, 21}},
        {{4}, {4}, {8}, {0}, {16}},
        {{1, inf}, {2, 3}, {3, inf}, {0, inf}, {2, inf}},
        {{4, 9}, {1, inf}, {5, inf}, {0, 8}, {4, inf}},
        {{0, inf}, {0}, {0, inf}, {0, inf}, {0}},
        // Saturation instead of overflow.
        {{inf - 1}, {5}, {inf}, {inf - 6}, {inf}},
        {empty_interval, {1, 2}, empty_interval, empty_interval, empty_interval},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " op " << c.b);
        EXPECT_EQ(c.a + c.b, c.sum);
        EXPECT_EQ(c.a - c.b, c.difference);
        EXPECT_EQ(c.a * c.b, c.product);
    }
}

TEST(Interval, IntersectionHullAndContainment) {
    EXPECT_EQ(Interval(1, 10) & Interval(5, inf), Interval(5, 10));
    // The hull also covers the gap 4..6 between the two parts.
    EXPECT_EQ(Interval(1, 3) | Interval(7, 9), Interval(1, 9));
    EXPECT_EQ(empty_interval | Interval(2, 4), Interval(2, 4));
    EXPECT_TRUE(Interval(1, 10).contains(Interval(2, 3)));
    // Every interval contains the empty one.
    EXPECT_TRUE(Interval(1, 10).contains(empty_interval));
    EXPECT_FALSE(Interval(1, 10).contains(Interval(2, inf)));
    EXPECT_TRUE(Interval(1, 10).contains(10));
    EXPECT_FALSE(Interval(1, 10).contains(11));
}

TEST(Dimension, ConstructionFromNumbers) {
    EXPECT_EQ(Dimension(5).get_interval(), Interval(5));
    // -1 means a fully dynamic [0, inf].
    EXPECT_EQ(Dimension(-1).get_interval(), Interval());
    EXPECT_EQ(Dimension(-1, 8).get_interval(), Interval(0, 8));
    EXPECT_EQ(Dimension(3, -1).get_interval(), Interval(3, inf));
    EXPECT_EQ(Dimension(), Dimension::dynamic());
    // Unlike Interval, which makes reversed bounds empty, Dimension rejects them and any negative
    // value other than -1.
    EXPECT_THROW(Dimension(-2), qx::Exception);
    EXPECT_THROW(Dimension(1, -5), qx::Exception);
    EXPECT_THROW(Dimension(4, 2), qx::Exception);
}

TEST(Dimension, Lengths) {
    EXPECT_EQ(Dimension(7).get_length(), 7);
    // get_length works only for a static dimension.
    EXPECT_THROW(Dimension(1, 7).get_length(), qx::Exception);
    EXPECT_EQ(Dimension(2, 7).get_min_length(), 2);
    EXPECT_EQ(Dimension(2, 7).get_max_length(), 7);
    // An unbounded max reads back as -1, the constructor's own convention, so the bounds rebuild
    // the same dimension.
    EXPECT_EQ(Dimension(2, -1).get_max_length(), -1);
    // Bounds read back rebuild the same dimension.
    const Dimension d(2, -1);
    EXPECT_EQ(Dimension(d.get_min_length(), d.get_max_length()), d);
}

TEST(Dimension, TextRoundTrip) {
    struct Case {
        const char* text;
        Dimension dimension;
        const char* written;
    };
    // "?" or "-1" alone means dynamic. A missing or "?" lower bound is 0, and a missing or "?"
    // upper bound is unbounded. Because "0.." is [0, inf], it prints as "?", and equal bounds
    // print as one number.
    const Case cases[] = {
        {"?", Dimension(), "?"},
        {"-1", Dimension(), "?"},
        {" 4 ", Dimension(4), "4"},
        {"0", Dimension(0), "0"},
        {"1..10", Dimension(1, 10), "1..10"},
        {"..10", Dimension(0, 10), "0..10"},
        {"?..10", Dimension(0, 10), "0..10"},
        {"3..", Dimension(3, -1), "3.."},
        {"3..?", Dimension(3, -1), "3.."},
        {"0..", Dimension(), "?"},
        {"5..5", Dimension(5), "5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Dimension parsed{std::string_view(c.text)};
        EXPECT_EQ(parsed, c.dimension);
        EXPECT_EQ(parsed.to_string(), c.written);
        std::ostringstream ss;
        ss << parsed;
        EXPECT_EQ(ss.str(), c.written);
        // Printed text must parse back to the same dimension.
        EXPECT_EQ(Dimension(std::string_view(parsed.to_string())), parsed);
    }
}

TEST(Dimension, TextRejected) {
    // Rejected: empty text, a non-number, a fraction, three dots, reversed bounds, a negative
    // other than -1, a value past the 64-bit range, and two numbers.
    for (const char* text : {"", "x", "1.5", "1...3", "5..2", "-2", "1..x", "99999999999999999999", "3 4"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(Dimension{std::string_view(text)}, qx::Exception);
    }
}

TEST(Dimension, Relations) {
    struct Case {
        Dimension a, b;
        bool compatible, relaxes, refines, same_scheme;
    };
    // Per the cases, compatible means the intervals overlap and a.relaxes(b) means a's interval
    // contains b's. same_scheme holds when both are static and equal, or both are dynamic.
    const Case cases[] = {
        {Dimension(3), Dimension(3), true, true, true, true},
        {Dimension(3), Dimension(4), false, false, false, false},
        {Dimension(), Dimension(3), true, true, false, false},
        {Dimension(3), Dimension(), true, false, true, false},
        {Dimension(1, 10), Dimension(), true, false, true, true},
        {Dimension(1, 10), Dimension(5, 20), true, false, false, true},
        {Dimension(1, 10), Dimension(2, 4), true, true, false, true},
        {Dimension(1, 3), Dimension(5, 8), false, false, false, true},
        {Dimension(1, 3), Dimension(5), false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(c.a.compatible(c.b), c.compatible);
        EXPECT_EQ(c.a.relaxes(c.b), c.relaxes);
        EXPECT_EQ(c.a.refines(c.b), c.refines);
        // refines is the mirror of relaxes.
        EXPECT_EQ(c.b.relaxes(c.a), c.refines);
        EXPECT_EQ(c.a.same_scheme(c.b), c.same_scheme);
    }
}

TEST(Dimension, MergeAndBroadcastMerge) {
    struct Case {
        Dimension a, b;
        bool merges;
        Dimension merged;
        bool broadcasts;
        Dimension broadcast;
    };
    const Dimension any;
    // merge intersects and fails when the result is empty. broadcast_merge lets a side that may be
    // 1 stretch to the other side, so [1,10] with [1,5] gives the hull [1,10].
    const Case cases[] = {
        {Dimension(3), Dimension(3), true, Dimension(3), true, Dimension(3)},
        {Dimension(3), Dimension(4), false, any, false, any},
        {Dimension(1), Dimension(4), false, any, true, Dimension(4)},
        {Dimension(4), Dimension(1), false, any, true, Dimension(4)},
        {Dimension(0), Dimension(1), false, any, true, Dimension(0)},
        {Dimension(0), Dimension(5), false, any, false, any},
        {any, Dimension(4), true, Dimension(4), true, Dimension(4)},
        {any, Dimension(1), true, Dimension(1), true, any},
        {any, any, true, any, true, any},
        // Either side may be 1 and stretch: anything from either range is possible.
        {Dimension(1, 10), Dimension(1, 5), true, Dimension(1, 5), true, Dimension(1, 10)},
        // Only the left may be 1: the result is the right.
        {Dimension(0, 10), Dimension(5, 20), true, Dimension(5, 10), true, Dimension(5, 20)},
        {Dimension(0, 3), Dimension(7), false, any, true, Dimension(7)},
        {Dimension(2, 3), Dimension(5, 8), false, any, false, any},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.a << " with " << c.b);
        // Seeded with 42 so an unchanged value shows the target was not written on failure.
        Dimension merged(42);
        EXPECT_EQ(Dimension::merge(merged, c.a, c.b), c.merges);
        EXPECT_EQ(merged, c.merges ? c.merged : Dimension(42));
        Dimension broadcast(42);
        EXPECT_EQ(Dimension::broadcast_merge(broadcast, c.a, c.b), c.broadcasts);
        EXPECT_EQ(broadcast, c.broadcasts ? c.broadcast : Dimension(42));
        Dimension reversed(42);
        // broadcast_merge must give the same answer with its sides swapped.
        EXPECT_EQ(Dimension::broadcast_merge(reversed, c.b, c.a), c.broadcasts);
        EXPECT_EQ(reversed, broadcast);
    }
}

TEST(Dimension, MergeJoinsSymbols) {
    auto a = std::make_shared<qx::Symbol>();
    auto b = std::make_shared<qx::Symbol>();
    Dimension da(Dimension(2, 8)), db(Dimension(4, 10));
    da.set_symbol(a);
    db.set_symbol(b);
    Dimension merged;
    // [2,8] and [4,10] intersect in [4,8], and the merge declares symbols a and b equal.
    ASSERT_TRUE(Dimension::merge(merged, da, db));
    EXPECT_EQ(merged, Dimension(4, 8));
    EXPECT_TRUE(qx::symbol::are_equal(merged.get_symbol(), a));
    EXPECT_TRUE(qx::symbol::are_equal(a, b));

    // A failed merge declares nothing equal.
    auto c = std::make_shared<qx::Symbol>();
    Dimension dc(1);
    dc.set_symbol(c);
    // [2,8] and 1 do not intersect, so the merge fails and c stays unrelated to a.
    EXPECT_FALSE(Dimension::merge(merged, da, dc));
    EXPECT_FALSE(qx::symbol::are_equal(a, c));
}

TEST(Dimension, ArithmeticAndEquality) {
    EXPECT_EQ(Dimension(2, 4) + Dimension(3), Dimension(5, 7));
    EXPECT_EQ(Dimension(2, 4) * Dimension(), Dimension());
    EXPECT_EQ(Dimension(10) - Dimension(3), Dimension(7));
    // Division floors both bounds (7/2 = 3, 9/2 = 4), and an unbounded upper end stays unbounded.
    EXPECT_EQ(Dimension(7, -1) / 2, Dimension(3, -1));
    EXPECT_EQ(Dimension(7, 9) / 2, Dimension(3, 4));
    EXPECT_THROW(Dimension(4) / 0, qx::Exception);
    // [1,1] - [3,3] has upper end 1 - 3 < 0, so it is empty and prints as "empty".
    EXPECT_EQ((Dimension(1) - Dimension(3)).to_string(), "empty");
    // Symbols take no part in equality.
    Dimension with_symbol(4);
    with_symbol.set_symbol(std::make_shared<qx::Symbol>());
    EXPECT_EQ(with_symbol, Dimension(4));
    // A Dimension also compares equal to a plain integer of the same static value.
    EXPECT_TRUE(Dimension(4) == 4);
}
