// The pattern and coordinate helpers of the weight-compression and pruning passes.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "quorvix/offline/coordinate_odometer.hpp"
#include "quorvix/offline/pattern_helpers.hpp"
#include "quorvix/op/abs.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/pass/pattern/matcher.hpp"

using namespace qx;
using namespace qx::pass;

// Coordinates map to row-major flat indices over the trailing axes of the shape, and axes of
// extent 1 add nothing.
TEST(CoordinateFlatIndex, BroadcastAxesContributeNothing) {
    struct Case {
        Coordinate coordinate;
        Shape shape;
        uint64_t index;
    };
    // {1,2,3} in {2,1,4}: axis 2 gives 3, axis 1 is ignored, axis 0 has stride 4 and gives 4,
    // total 7. {5,1,2} in {3,4}: the 5 is dropped and 1*4+2 gives 6. An empty shape gives 0. The
    // last expected 5 equals 1*3+2.
    for (const auto& [coordinate, shape, index] : std::vector<Case>{
             {{1, 2, 3}, {2, 1, 4}, 7},  // the extent-1 axis ignores the 2
             {{5, 1, 2}, {3, 4}, 6},     // only the trailing two values count
             {{3, 4}, {}, 0},
             {{1, 0, 2}, {2, 0, 3}, 5},
         })
        EXPECT_EQ(coordinate_flat_index(coordinate, shape), index) << coordinate << " in " << shape;
    // A coordinate of rank 1 against a rank-2 shape must throw domain_error with exactly this
    // message.
    try {
        coordinate_flat_index({1}, {2, 3});
        FAIL() << "a coordinate with fewer axes than the shape is refused";
    } catch (const std::domain_error& error) {
        EXPECT_STREQ(error.what(), "Coordinate rank is less than shape rank.");
    }
}

// Steps the odometer from the first coordinate until it equals the finished sentinel, recording
// each coordinate.
std::vector<Coordinate> walk(const Shape& shape) {
    std::vector<Coordinate> seen;
    for (CoordinateOdometer it(shape); it != CoordinateOdometer::finished_sentinel(); ++it)
        seen.push_back(it.coordinate());
    return seen;
}

TEST(CoordinateOdometer, WalksRowMajorAndFinishes) {
    // The last axis runs fastest. A zero extent yields no coordinates, and a rank-0 shape yields a
    // single empty coordinate.
    EXPECT_EQ(walk({2, 3}), (std::vector<Coordinate>{{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}}));
    EXPECT_TRUE(walk({2, 0, 3}).empty());
    EXPECT_EQ(walk({}), std::vector<Coordinate>{Coordinate{}});
    const Shape shape{2};
    // A true second argument builds an odometer that is already finished and compares equal to the
    // sentinel.
    CoordinateOdometer started_finished(shape, true);
    EXPECT_EQ(started_finished, CoordinateOdometer::finished_sentinel());
}

TEST(CoordinateOdometer, AdvanceStartsAtTheGivenAxis) {
    const Shape shape{2, 3};
    CoordinateOdometer it(shape);
    // ++ moves from {0,0} to {0,1}. advance(0) then steps axis 0, giving {1,1} and returning 0.
    // The next advance(0) overflows axis 0, finishes the odometer and returns 2, the rank, and
    // does so again once finished. Axis 2 is outside a rank-2 shape and throws out_of_range.
    ++it;
    EXPECT_EQ(it.advance(0), 0u);
    EXPECT_EQ(it.coordinate(), (Coordinate{1, 1}));
    EXPECT_EQ(it.advance(0), 2u);
    EXPECT_TRUE(it.finished());
    EXPECT_EQ(it.advance(0), 2u);  // finished stays finished
    CoordinateOdometer other(shape);
    EXPECT_THROW(other.advance(2), std::out_of_range);
}

// Odometers over distinct Shape objects with equal extents compare equal at the same coordinate.
// {2,3} and {3,2} differ, and one step apart they differ too.
TEST(CoordinateOdometer, RunningOdometersCompareByExtentsAndCoordinate) {
    const Shape a{2, 3}, b{2, 3}, c{3, 2};
    CoordinateOdometer x(a), y(b), z(c);
    EXPECT_EQ(x, y);
    EXPECT_NE(x, z);
    ++x;
    EXPECT_NE(x, y);
    ++y;
    EXPECT_EQ(x, y);
    EXPECT_NE(x, CoordinateOdometer::finished_sentinel());
}

TEST(PatternHelpers, WrapTypeMatchesTypeAttributesAndPredicate) {
    const auto input = std::make_shared<op::v0::Parameter>(element::f32, PartialShape{2});
    const auto to_f16 = std::make_shared<op::v0::Convert>(input, element::f16);
    const auto to_i8 = std::make_shared<op::v0::Convert>(input, element::i8);
    const auto abs = std::make_shared<op::v0::Abs>(input);
    // Builds a new Matcher for each check and matches it against output 0 of the node.
    const auto matches = [](const std::shared_ptr<Node>& pattern, const std::shared_ptr<Node>& node) {
        return pattern::Matcher(pattern).match(node->output(0));
    };

    // With no arguments the pattern accepts a node of any listed type. Listing Convert and Abs
    // accepts either.
    const auto any_convert = make_wrap_type_pattern<op::v0::Convert>();
    EXPECT_TRUE(matches(any_convert, to_f16) && matches(any_convert, to_i8));
    EXPECT_FALSE(matches(any_convert, abs));
    const auto convert_or_abs = make_wrap_type_pattern<op::v0::Convert, op::v0::Abs>();
    EXPECT_TRUE(matches(convert_or_abs, abs));

    // The attribute map narrows matches to Converts whose destination_type reads f16, so the i8
    // Convert is refused.
    const auto f16_only = make_wrap_type_pattern<op::v0::Convert>({}, {}, {{"destination_type", Any(std::string("f16"))}});
    EXPECT_TRUE(matches(f16_only, to_f16));
    EXPECT_FALSE(matches(f16_only, to_i8));
    const auto refuse_all = pattern::op::Predicate([](const Output<Node>&) { return false; });
    // The predicate must accept as well, so one that refuses everything blocks even a node whose
    // type and attribute both match.
    EXPECT_FALSE(matches(make_wrap_type_pattern<op::v0::Convert>({}, refuse_all, {{"destination_type", Any(std::string("f16"))}}),
                         to_f16));
}

TEST(PatternHelpers, SingleConsumerAndRecordedNodes) {
    const auto input = std::make_shared<op::v0::Parameter>(element::f32, PartialShape{2});
    // single_consumer_of returns null when input has no consumer at all.
    EXPECT_EQ(single_consumer_of<op::v0::Convert>(input), nullptr);  // no consumer
    NodeVector made;
    // make_and_record builds the node on input and appends it to made, so it also becomes input's
    // consumer.
    const auto convert = make_and_record<op::v0::Convert>(made, input, element::f16);
    EXPECT_EQ(made, NodeVector{convert});
    EXPECT_EQ(single_consumer_of<op::v0::Convert>(input), convert);
    EXPECT_EQ(single_consumer_of<op::v0::Abs>(input), nullptr);  // another type
    make_and_record<op::v0::Convert>(made, input, element::i8);
    EXPECT_EQ(made.size(), 2u);
    // A second Convert consumer makes the answer null, just as a consumer of the wrong type did.
    EXPECT_EQ(single_consumer_of<op::v0::Convert>(input), nullptr);  // two Converts
}
