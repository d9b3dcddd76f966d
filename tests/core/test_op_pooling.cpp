/*
 * Checks output shapes, reported pads and refusals of v8 MaxPool from a table, and repeats each
 * undilated row on v1 MaxPool and v1 AvgPool. It then evaluates values and indices, padding-only
 * windows, AvgPool's exclude_pad divisor, attribute listings, and ROIPooling and PSROIPooling
 * shapes, errors and numbers. Results are read as doubles through test::values, and expect_error
 * requires that construction or evaluation throws a message containing the given text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "error_checks.hpp"
#include "quorvix/op/avg_pool.hpp"
#include "quorvix/op/max_pool.hpp"
#include "quorvix/op/psroi_pooling.hpp"
#include "quorvix/op/roi_pooling.hpp"
#include "window_op_helpers.hpp"

using namespace qx;
using qx::test::expect_error;
using qx::test::param;
using op::PadType;
using op::RoundingType;

namespace {

// One pooling case. expected_pads_* hold the pads the node reports after auto_pad is applied,
// which can differ from the pads given. Empty strides, dilations or pads leave the choice to the
// op.
struct PoolCase {
    PartialShape data;
    Shape kernel;
    Strides strides, dilations;
    Shape pads_begin, pads_end;
    RoundingType rounding;
    PadType auto_pad;
    PartialShape expected;
    Shape expected_pads_begin, expected_pads_end;
    std::string error;
};

TEST(MaxPool, ShapeInference) {
    const Dimension any;
    const auto F = RoundingType::FLOOR, C = RoundingType::CEIL;
    const auto E = PadType::EXPLICIT;
    // Worked rows: 7 with kernel 3, stride 2 and floor gives (7-3)/2+1 = 3, and 8 with ceil gives
    // ceil(5/2)+1 = 4. With two pads on 5, kernel 2, stride 2, ceil, a fourth window would start
    // at 6 >= 5+1, so only 3 remain. Dilation 2 stretches kernel 3 to 5, so 9 gives (9-5)/2+1 = 3.
    // SAME_UPPER on 5 with kernel 3 needs (3-1)*2+3-5 = 2 pads, split 1 and 1; SAME_LOWER on 6
    // needs 1 and puts it at the begin.
    const std::vector<PoolCase> cases = {
        {{1, 3, 7, 7}, {3, 3}, {2, 2}, {}, {0, 0}, {0, 0}, F, E, {1, 3, 3, 3}, {0, 0}, {0, 0}, ""},
        {{1, 3, 8, 8}, {3, 3}, {2, 2}, {}, {0, 0}, {0, 0}, C, E, {1, 3, 4, 4}, {0, 0}, {0, 0}, ""},
        // Ceil would add a window starting at 6 >= 5 + 0: it holds no data and is left out.
        {{1, 1, 5}, {1}, {3}, {}, {0}, {0}, C, E, {1, 1, 2}, {0}, {0}, ""},
        {{1, 1, 5}, {2}, {2}, {}, {1}, {1}, C, E, {1, 1, 3}, {1}, {1}, ""},
        {{2, 4, 9}, {3}, {2}, {2}, {}, {}, F, E, {2, 4, 3}, {0}, {0}, ""},
        {{1, 1, 5, 6}, {3, 2}, {2, 2}, {}, {}, {}, F, PadType::SAME_UPPER, {1, 1, 3, 3}, {1, 0}, {1, 0}, ""},
        {{1, 1, 6, 6}, {3, 3}, {2, 2}, {}, {}, {}, F, PadType::SAME_LOWER, {1, 1, 3, 3}, {1, 1}, {0, 0}, ""},
        {{1, 1, 6, 6}, {3, 3}, {2, 2}, {}, {4, 4}, {4, 4}, C, PadType::VALID, {1, 1, 2, 2}, {0, 0}, {0, 0}, ""},
        {{any, 2, Dimension(4, 10), any}, {2, 2}, {2, 2}, {}, {0, 0}, {0, 0}, F, E,
         {any, 2, Dimension(2, 5), any}, {0, 0}, {0, 0}, ""},
        {PartialShape::dynamic(), {2, 2}, {}, {}, {}, {}, F, E, {any, any, any, any}, {0, 0}, {0, 0}, ""},
        {{1, 3, 7}, {3, 3}, {}, {}, {}, {}, F, E, {}, {}, {}, "must have rank 4"},
        {{1, 3, 7, 7}, {3, 0}, {}, {}, {}, {}, F, E, {}, {}, {}, "must be positive"},
        {{1, 3, 7, 7}, {3, 3}, {1}, {}, {}, {}, F, E, {}, {}, {}, "strides needs one value per spatial axis"},
        {{1, 3, 2, 7}, {3, 3}, {}, {}, {}, {}, F, E, {}, {}, {}, "is longer than the padded data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.to_string() + " pooled by " + Shape(c.kernel).to_string());
        const auto make = [&] {
            // The last two arguments are the index element type and the axis, here 2.
            return std::make_shared<op::v8::MaxPool>(param(element::f32, c.data), c.strides, c.dilations, c.pads_begin,
                                                     c.pads_end, c.kernel, c.rounding, c.auto_pad, element::i32, 2);
        };
        if (!c.error.empty()) {
            expect_error(make, c.error);
            continue;
        }
        const auto node = make();
        EXPECT_EQ(node->get_output_partial_shape(0), c.expected);
        // The index output takes the same shape as the values.
        EXPECT_EQ(node->get_output_partial_shape(1), c.expected);
        EXPECT_EQ(node->get_output_element_type(1), element::i32);
        EXPECT_EQ(node->get_pads_begin(), c.expected_pads_begin);
        EXPECT_EQ(node->get_pads_end(), c.expected_pads_end);
        // v1 and AvgPool share the rules (without dilations).
        if (c.dilations.empty()) {
            op::v1::MaxPool v1(param(element::f32, c.data), c.strides, c.pads_begin, c.pads_end, c.kernel, c.rounding,
                               c.auto_pad);
            EXPECT_EQ(v1.get_output_partial_shape(0), c.expected);
            op::v1::AvgPool avg(param(element::f32, c.data), c.strides, c.pads_begin, c.pads_end, c.kernel, true,
                                c.rounding, c.auto_pad);
            EXPECT_EQ(avg.get_output_partial_shape(0), c.expected);
        }
    }
    // f32 indices are refused.
    expect_error([] {
        op::v8::MaxPool(param(element::f32, {1, 1, 4}), {}, {}, {}, {}, {2}, RoundingType::FLOOR,
                        PadType::EXPLICIT, element::f32);
    }, "The index element type must be i32 or i64");
    // For rank 3 the axis must lie in [-3, 2].
    expect_error([] {
        op::v8::MaxPool(param(element::f32, {1, 1, 4}), {}, {}, {}, {}, {2}, RoundingType::FLOOR,
                        PadType::EXPLICIT, element::i64, 3);
    }, "The axis 3 is out of the range [-3, 2]");
}

TEST(MaxPool, ValuesAndIndices) {
    // Two planes of 2 x 3; 2 x 2 windows with stride 1 and one end pad on the width.
    const auto data = test::tensor(element::f32, {1, 2, 2, 3}, {1, 5, 2, 4, 3, 6, -1, -2, -3, -4, -5, NAN});
    for (const int64_t axis : {0, 2, -2}) {
        SCOPED_TRACE(axis);
        op::v8::MaxPool node(param(element::f32, {1, 2, 2, 3}), Strides{1, 1}, Strides{1, 1}, Shape{0, 0}, Shape{0, 1},
                             Shape{2, 2}, RoundingType::FLOOR, PadType::EXPLICIT, element::i64, axis);
        const auto out = test::run(node, {data});
        const auto values = test::values(out[0]);
        ASSERT_EQ(out[0].get_shape(), (Shape{1, 2, 1, 3}));
        // Plane 0 gives 5, 6 and 6, with the pad never winning; plane 1's first window gives -1.
        EXPECT_EQ(std::vector<double>(values.begin(), values.begin() + 4), (std::vector<double>{5, 6, 6, -1}));
        EXPECT_TRUE(std::isnan(values[4]) && std::isnan(values[5]));  // NaN wins
        // With axis 0 the indices count over the flattened tensor, so plane 1 starts at 6; with
        // axis 2, which -2 also names for rank 4, each plane counts from 0. Index 5 is where both
        // 6 and the NaN sit.
        const double plane = axis == 0 ? 6 : 0;
        EXPECT_EQ(test::values(out[1]), (std::vector<double>{1, 5, 5, plane, plane + 5, plane + 5}));
    }
}

TEST(MaxPool, IntegersAndWindowsWithoutData) {
    // A begin pad as long as the window: the first window holds padding only.
    op::v8::MaxPool node(param(element::u8, {1, 1, 3}), Strides{1}, Strides{1}, Shape{1}, Shape{0}, Shape{1},
                         RoundingType::FLOOR, PadType::EXPLICIT, element::i32);
    const auto out = test::run(node, {test::tensor(element::u8, {1, 1, 3}, {7, 200, 3})});
    EXPECT_EQ(out[0].get_element_type(), element::u8);
    // With kernel 1 and one begin pad, 3 values give 4 windows, and the padding-only first window
    // yields 0 with index -1.
    EXPECT_EQ(test::values(out[0]), (std::vector<double>{0, 7, 200, 3}));
    EXPECT_EQ(test::values(out[1]), (std::vector<double>{-1, 0, 1, 2}));
    op::v1::MaxPool v1(param(element::i32, {1, 1, 4}), Strides{2}, Shape{0}, Shape{0}, Shape{3}, RoundingType::CEIL);
    // Kernel 3, stride 2 and ceil on 4 values give two windows: [-5, -9, -7] and [-7, -8] plus one
    // position past the data. That position adds no zero, so the second window gives -7.
    EXPECT_EQ(test::values(test::run(v1, {test::tensor(element::i32, {1, 1, 4}, {-5, -9, -7, -8})})[0]),
              (std::vector<double>{-5, -7}));
}

TEST(AvgPool, PaddingInOrOutOfTheMean) {
    // 1-D data [1, 2, 3, 4], kernel 3, stride 2, one pad each side, ceil rounding: windows
    // [-1, 1], [1, 3], [3, 5]; the last reaches past the padded data (which ends at 4).
    const auto data = test::tensor(element::f32, {1, 1, 4}, {1, 2, 3, 4});
    const auto pool = [&](bool exclude_pad) {
        op::v1::AvgPool node(param(element::f32, {1, 1, 4}), Strides{2}, Shape{1}, Shape{1}, Shape{3}, exclude_pad,
                             RoundingType::CEIL);
        return test::values(test::run(node, {data})[0]);
    };
    // exclude_pad true divides by data positions only: (1+2)/2, (2+3+4)/3, 4/1.
    EXPECT_EQ(pool(true), (std::vector<double>{1.5, 3, 4}));
    // Without exclude_pad the divisor counts padding inside the padded data but not beyond it:
    // (1+2)/3 = 1, then 3, then 4/2 = 2, since position 4 is padding and 5 lies outside.
    EXPECT_EQ(pool(false), (std::vector<double>{1, 3, 2}));
}

TEST(Pooling, Attributes) {
    op::v8::MaxPool max(param(element::f32, {1, 1, 4}), {}, {}, {}, {}, {2}, RoundingType::CEIL_TORCH,
                        PadType::SAME_UPPER, element::i32, -1);
    // The listing keeps declaration order, and axis -1 is reported normalised to 2 for rank 3.
    EXPECT_EQ(test::attribute_names(max),
              (std::vector<std::string>{"strides", "dilations", "pads_begin", "pads_end", "kernel",
                                        "rounding_type=ceil_torch", "auto_pad=same_upper", "index_element_type=i32",
                                        "axis=2"}));
    op::v1::AvgPool avg(param(element::f32, {1, 1, 4}), {}, {}, {}, {2}, true);
    // Defaults that are not passed still appear, as explicit auto_pad and floor rounding.
    EXPECT_EQ(test::attribute_names(avg),
              (std::vector<std::string>{"kernel", "strides", "pads_begin", "pads_end", "exclude-pad=true",
                                        "auto_pad=explicit", "rounding_type=floor"}));
}

TEST(RegionPooling, ShapesAndRefusals) {
    const Dimension any;
    op::v0::ROIPooling roi(param(element::f32, {2, 6, any, any}), param(element::f16, {any, 5}), Shape{3, 2}, 0.25f);
    // The region count comes from the regions' first axis, the channels from the data, and 3 x 2
    // from the pooled shape; f16 regions are accepted with f32 data.
    EXPECT_EQ(roi.get_output_partial_shape(0), (PartialShape{any, 6, 3, 2}));
    op::v0::PSROIPooling ps(param(element::f32, PartialShape::dynamic()), param(element::f32, {4, 5}), 3, 2, 1.0f, 2, 3,
                            "bilinear");
    // The shape is fully known even though the data rank is dynamic: 4 comes from the regions and
    // 3 from the third argument.
    EXPECT_EQ(ps.get_output_partial_shape(0), (PartialShape{4, 3, 2, 2}));
    expect_error([] {
        // Regions with 4 values per row, integer data and an unknown mode are each refused.
        op::v0::ROIPooling(param(element::f32, {1, 6, 8, 8}), param(element::f32, {3, 4}), Shape{2, 2}, 1.0f);
    }, "The regions must have shape [R, 5]");
    expect_error([] {
        op::v0::ROIPooling(param(element::i32, {1, 6, 8, 8}), param(element::f32, {3, 5}), Shape{2, 2}, 1.0f);
    }, "must be of real element types");
    expect_error([] {
        op::v0::PSROIPooling(param(element::f32, {1, 12, 8, 8}), param(element::f32, {3, 5}), 2, 2, 1.0f, 2, 2,
                             "bilinear_deformable");
    }, "must be \"average\" or \"bilinear\"");
}

TEST(RegionPooling, Values) {
    // One 3 x 4 map; region (1, 0)-(3, 2) pooled to 2 x 2 bins of rows {0, 1}, {1, 2} and columns
    // {1, 2}, {2, 3}.
    const auto map = test::tensor(element::f32, {1, 1, 3, 4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    op::v0::ROIPooling roi(param(element::f32, {1, 1, 3, 4}), param(element::f32, {1, 5}), Shape{2, 2}, 1.0f);
    // Bin maxima: rows {0, 1} give 6 over columns {1, 2} and 7 over {2, 3}; rows {1, 2} give 10
    // and 11.
    EXPECT_EQ(test::values(test::run(roi, {map, test::tensor(element::f32, {1, 5}, {0, 1, 0, 3, 2})})[0]),
              (std::vector<double>{6, 7, 10, 11}));
    // A batch index outside the batch fails instead of reading past the data.
    expect_error([&] { test::run(roi, {map, test::tensor(element::f32, {1, 5}, {1, 1, 0, 3, 2})}); },
                 "A region names batch 1 of a batch of 1");
    // Average of the whole map in one bin: rounded corners (0, 0) and (3, 2), one past.
    op::v0::PSROIPooling ps(param(element::f32, {1, 1, 3, 4}), param(element::f32, {1, 5}), 1, 1, 1.0f, 1, 1, "average");
    // The mean of 0 through 11 is 66/12 = 5.5.
    EXPECT_EQ(test::values(test::run(ps, {map, test::tensor(element::f32, {1, 5}, {0, 0.2f, 0, 2.6f, 1.5f})})[0]),
              (std::vector<double>{5.5}));
}

}  // namespace
