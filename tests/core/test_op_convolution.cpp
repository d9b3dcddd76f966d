/*
 * Tests v1 Convolution, GroupConvolution and ConvolutionBackpropData. Table-driven cases check
 * inferred shapes, automatic padding and error messages. Other tests check the pads the nodes
 * store and a hand-computed small evaluation. A direct loop reference is compared over random data
 * in f32, f64 and f16. For backprop, an inner-product identity checks that it is the transpose of
 * the forward pass. The last test checks attribute names and PadType text.
 */
#include <gtest/gtest.h>

#include <random>

#include "error_checks.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convolution.hpp"
#include "quorvix/op/group_conv.hpp"
#include "window_op_helpers.hpp"

using namespace qx;
using qx::test::expect_error;
using qx::test::param;
using op::PadType;

namespace {

// One shape-inference row. An empty error means the output shape must equal expected; otherwise
// construction must fail with a message containing error. Empty strides, pads or dilations fall
// back to stride 1, no padding and dilation 1, as the first row shows: 5 - 3 + 1 = 3.
struct ConvCase {
    PartialShape data, filters;
    Strides strides;
    CoordinateDiff pads_begin, pads_end;
    Strides dilations;
    PadType auto_pad;
    PartialShape expected;
    std::string error;
};

// Each row goes through the same constructor, so an auto_pad or rank rule applies equally to
// fixed, bounded and fully dynamic shapes.
TEST(Convolution, ShapeInference) {
    const Dimension any;
    // Worked rows: (10 + 1 + 1 - 3) / 2 + 1 = 5. Dilation 2 makes a 3-tap kernel span 5, so 7 - 5
    // + 1 = 3. SAME_UPPER with stride 2 gives ceil(5 / 2) = ceil(6 / 2) = 3. VALID ignores the 9s:
    // (5 - 3) / 2 + 1 = 2. A pad of -1 drops one element: 4 - 2 + 1 = 3. The bounded width 10..20
    // with pads 1, 1 and stride 2 gives 5..10.
    const std::vector<ConvCase> cases = {
        {{1, 3, 5, 5}, {8, 3, 3, 3}, {}, {}, {}, {}, PadType::EXPLICIT, {1, 8, 3, 3}, ""},
        {{2, 3, 10}, {4, 3, 3}, {2}, {1}, {1}, {1}, PadType::EXPLICIT, {2, 4, 5}, ""},
        {{1, 1, 7, 7, 7}, {1, 1, 3, 3, 3}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}, {2, 2, 2}, PadType::EXPLICIT, {1, 1, 3, 3, 3}, ""},
        {{1, 1, 5, 6}, {1, 1, 3, 3}, {2, 2}, {0, 0}, {0, 0}, {1, 1}, PadType::SAME_UPPER, {1, 1, 3, 3}, ""},
        {{1, 1, 5, 6}, {1, 1, 3, 3}, {2, 2}, {9, 9}, {9, 9}, {1, 1}, PadType::VALID, {1, 1, 2, 2}, ""},
        {{1, 1, 5}, {1, 1, 2}, {1}, {-1}, {0}, {1}, PadType::EXPLICIT, {1, 1, 3}, ""},  // negative pads crop
        {{any, 3, any, Dimension(10, 20)}, {8, any, 3, 3}, {1, 2}, {0, 1}, {0, 1}, {1, 1}, PadType::EXPLICIT,
         {any, 8, any, Dimension(5, 10)}, ""},
        {{1, 3, Dimension(4, 9), 9}, {8, 3, 3, 3}, {2, 2}, {}, {}, {}, PadType::SAME_LOWER,
         {1, 8, Dimension(2, 5), 5}, ""},
        // Any kernel length: at most the data's.
        {{1, 3, 5, 5}, PartialShape::dynamic(), {}, {}, {}, {}, PadType::EXPLICIT,
         {1, any, Dimension(0, 5), Dimension(0, 5)}, ""},
        {PartialShape::dynamic(), {8, 3, 3, 3}, {}, {}, {}, {}, PadType::EXPLICIT, {any, 8, any, any}, ""},
        {PartialShape::dynamic(), PartialShape::dynamic(), {}, {}, {}, {}, PadType::EXPLICIT, PartialShape::dynamic(), ""},
        {{1, 3, 5, 5}, {8, 4, 3, 3}, {}, {}, {}, {}, PadType::EXPLICIT, {}, "The data channels (3) differ"},
        {{1, 3, 5}, {8, 3, 3, 3}, {}, {}, {}, {}, PadType::EXPLICIT, {}, "do not match"},
        {{1, 3}, {8, 3}, {}, {}, {}, {}, PadType::EXPLICIT, {}, "need rank 3 or more"},
        {{1, 3, 5, 5}, {8, 3, 3, 3}, {1}, {}, {}, {}, PadType::EXPLICIT, {}, "strides needs one value per spatial axis"},
        {{1, 3, 5, 5}, {8, 3, 3, 3}, {1, 0}, {}, {}, {}, PadType::EXPLICIT, {}, "must be positive"},
        {{1, 3, 2, 5}, {8, 3, 3, 3}, {}, {}, {}, {}, PadType::EXPLICIT, {}, "is longer than the padded data"},
        {{1, 3, 5, 5}, {8, 3, 3, 3}, {}, {}, {}, {3, 1}, PadType::EXPLICIT, {}, "is longer than the padded data"},
    };
    for (const auto& c : cases) {
        // Labels each failure with the data and filter shapes, since the rows carry no names.
        SCOPED_TRACE(c.data.to_string() + " * " + c.filters.to_string());
        // Construction sits in a lambda so that expect_error can run it and catch the failure.
        const auto make = [&] {
            return std::make_shared<op::v1::Convolution>(param(element::f32, c.data), param(element::f32, c.filters),
                                                         c.strides, c.pads_begin, c.pads_end, c.dilations, c.auto_pad);
        };
        // Error rows stop here and never read expected.
        if (!c.error.empty()) {
            expect_error(make, c.error);
            continue;
        }
        EXPECT_EQ(make()->get_output_partial_shape(0), c.expected);
    }
}

// Height 5, stride 2 gives 3 outputs and needs (3 - 1) * 2 + 3 - 5 = 2 pad elements, split 1 and
// 1. Width 6 needs (3 - 1) * 2 + 3 - 6 = 1, which SAME_LOWER puts at the beginning.
TEST(Convolution, AutomaticPadsAreStoredWhenKnown) {
    const auto conv = std::make_shared<op::v1::Convolution>(param(element::f32, {1, 1, 5, 6}),
                                                            param(element::f32, {1, 1, 3, 3}), Strides{2, 2},
                                                            CoordinateDiff{}, CoordinateDiff{}, Strides{},
                                                            PadType::SAME_LOWER);
    // Total pads 2 (height) and 1 (width): the odd element goes first for same_lower.
    EXPECT_EQ(conv->get_pads_begin(), (CoordinateDiff{1, 1}));
    EXPECT_EQ(conv->get_pads_end(), (CoordinateDiff{1, 0}));
    EXPECT_EQ(conv->get_strides(), (Strides{2, 2}));
    // Empty strides and dilations are stored as one 1 per spatial axis.
    EXPECT_EQ(conv->get_dilations(), (Strides{1, 1}));
    conv->set_auto_pad(PadType::SAME_UPPER);
    // Validation runs again after the mode changes, and it recomputes the pads: the odd width pad
    // moves to the end.
    conv->validate_and_infer_types();
    EXPECT_EQ(conv->get_pads_begin(), (CoordinateDiff{1, 0}));
    EXPECT_EQ(conv->get_pads_end(), (CoordinateDiff{1, 1}));
}

// Group filters are [groups, out per group, in per group, kernel...]. In {3,4,2,3,3}, 3 groups of
// 2 input channels match the 6 data channels and give 3 * 4 = 12 outputs. Rank-3 data takes rank-4
// filters such as {6,1,1,3}, which means 6 groups of one channel each.
TEST(GroupConvolution, ShapeInference) {
    const Dimension any;
    const auto make = [](const PartialShape& data, const PartialShape& filters) {
        return std::make_shared<op::v1::GroupConvolution>(param(element::f32, data), param(element::f32, filters),
                                                          Strides{}, CoordinateDiff{}, CoordinateDiff{}, Strides{});
    };
    EXPECT_EQ(make({1, 6, 5, 5}, {3, 4, 2, 3, 3})->get_output_partial_shape(0), (PartialShape{1, 12, 3, 3}));
    EXPECT_EQ(make({1, 6, 5}, {6, 1, 1, 3})->get_output_partial_shape(0), (PartialShape{1, 6, 3}));
    EXPECT_EQ(make({1, any, 5, 5}, {any, 4, 2, 3, 3})->get_output_partial_shape(0), (PartialShape{1, any, 3, 3}));
    // Unknown filters leave the channel count unknown and bound each spatial length by the data's
    // length.
    EXPECT_EQ(make({1, 6, 5, 5}, PartialShape::dynamic())->get_output_partial_shape(0),
              (PartialShape{1, any, Dimension(0, 5), Dimension(0, 5)}));
    // Four groups of 2 input channels would need 8 data channels, not 6.
    expect_error([&] { make({1, 6, 5, 5}, {4, 4, 2, 3, 3}); }, "differ from groups times");
    // Rank-4 filters carry no group axis for rank-4 data, so the ranks do not match.
    expect_error([&] { make({1, 6, 5, 5}, {3, 4, 2, 3}); }, "do not match");
}

// One backprop row. The empty output_shape selects the two-input constructor. The expected pads
// are the ones the node stores after inference.
struct BackpropCase {
    PartialShape data, filters;
    std::vector<int64_t> output_shape;  // none: two inputs
    Strides strides;
    CoordinateDiff pads_begin, pads_end;
    PadType auto_pad;
    CoordinateDiff output_padding;
    PartialShape expected;
    CoordinateDiff expected_pads_begin, expected_pads_end;
};

// Each result length is stride * (in - 1) + kernel - pads_begin - pads_end + output_padding, as in
// the first row's comment.
TEST(ConvolutionBackpropData, ShapeInference) {
    const Dimension any;
    // Worked rows: VALID ignores the 5s, giving 2 * 3 + 3 = 9. The bounded input 2..5 gives 2 * 1
    // + 3 = 5 up to 2 * 4 + 3 = 11. With an output_shape of 6, the 3 pads split 2/1 under EXPLICIT
    // and 1/2 under SAME_UPPER.
    const std::vector<BackpropCase> cases = {
        // 2 * (4 - 1) + 3 - 1 - 1 (+ 1 output padding)
        {{1, 4, 4, 4}, {4, 2, 3, 3}, {}, {2, 2}, {1, 1}, {1, 1}, PadType::EXPLICIT, {}, {1, 2, 7, 7}, {1, 1}, {1, 1}},
        {{1, 4, 4, 4}, {4, 2, 3, 3}, {}, {2, 2}, {1, 1}, {1, 1}, PadType::EXPLICIT, {1, 0}, {1, 2, 8, 7}, {1, 1}, {1, 1}},
        {{1, 4, 4}, {4, 2, 3}, {}, {2}, {5}, {5}, PadType::VALID, {}, {1, 2, 9}, {0}, {0}},
        // Same padding aims at 4 * 2 = 8: full length 9, one to take, at the end for same_upper.
        {{1, 4, 4}, {4, 2, 3}, {}, {2}, {}, {}, PadType::SAME_UPPER, {}, {1, 2, 8}, {0}, {1}},
        {{1, 4, 4}, {4, 2, 3}, {}, {2}, {}, {}, PadType::SAME_LOWER, {}, {1, 2, 8}, {1}, {0}},
        // An output_shape takes 9 - 6 = 3 as pads, the odd one at the beginning unless same_upper.
        {{1, 4, 4}, {4, 2, 3}, {6}, {2}, {0}, {0}, PadType::EXPLICIT, {}, {1, 2, 6}, {2}, {1}},
        {{1, 4, 4}, {4, 2, 3}, {6}, {2}, {0}, {0}, PadType::SAME_UPPER, {}, {1, 2, 6}, {1}, {2}},
        {{any, 4, Dimension(2, 5)}, {4, 2, 3}, {}, {2}, {0}, {0}, PadType::EXPLICIT, {}, {any, 2, Dimension(5, 11)}, {0}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data.to_string() + " * " + c.filters.to_string());
        std::shared_ptr<op::v1::ConvolutionBackpropData> node;
        // Without an output shape the lengths come from the formula and the pads.
        if (c.output_shape.empty()) {
            node = std::make_shared<op::v1::ConvolutionBackpropData>(param(element::f32, c.data),
                                                                     param(element::f32, c.filters), c.strides,
                                                                     c.pads_begin, c.pads_end, Strides{}, c.auto_pad,
                                                                     c.output_padding);
        } else {
            // The output_shape is an i64 constant with one entry per spatial axis, so its values
            // are known during inference.
            const auto shape = op::v0::Constant::create(element::i64, Shape{c.output_shape.size()}, c.output_shape);
            node = std::make_shared<op::v1::ConvolutionBackpropData>(param(element::f32, c.data),
                                                                     param(element::f32, c.filters), shape, c.strides,
                                                                     c.pads_begin, c.pads_end, Strides{}, c.auto_pad,
                                                                     c.output_padding);
        }
        EXPECT_EQ(node->get_output_partial_shape(0), c.expected);
        EXPECT_EQ(node->get_pads_begin(), c.expected_pads_begin);
        EXPECT_EQ(node->get_pads_end(), c.expected_pads_end);
    }
    // An output_shape not known before evaluation leaves the lengths dynamic; its length gives the rank.
    const auto unknown = std::make_shared<op::v1::ConvolutionBackpropData>(
        param(element::f32, PartialShape::dynamic()), param(element::f32, PartialShape::dynamic()),
        param(element::i32, {2}), Strides{}, CoordinateDiff{}, CoordinateDiff{}, Strides{});
    // The input's 2 entries are spatial lengths, so the result has rank 2 + 2 = 4, with every
    // length unknown.
    EXPECT_EQ(unknown->get_output_partial_shape(0), (PartialShape{any, any, any, any}));
    expect_error([] {
        // The filters' first axis (3) must equal the data channels (4), because backprop reads the
        // filters as [data channels, result channels, ...].
        op::v1::ConvolutionBackpropData(param(element::f32, {1, 4, 4}), param(element::f32, {3, 2, 3}),
                                        Strides{}, CoordinateDiff{}, CoordinateDiff{}, Strides{});
    }, "The data channels (4) differ");
    expect_error([] {
        // The output_shape input is f32, and only integer types are accepted.
        op::v1::ConvolutionBackpropData(param(element::f32, {1, 4, 4}), param(element::f32, {4, 2, 3}),
                                        param(element::f32, {1}), Strides{}, CoordinateDiff{},
                                        CoordinateDiff{}, Strides{});
    }, "must be of an integer type");
}

// Padded at the beginning only, the 3 x 3 data gives (3 + 1 - 2) / 2 + 1 = 2 outputs per axis. The
// top-left window covers one real element (1). Its neighbours cover 2 + 3 = 5 and 4 + 7 = 11, and
// the last window covers 5 + 6 + 8 + 9 = 28.
TEST(Convolution, EvaluatesASmallCase) {
    // 3x3 data, 2x2 kernel of ones, one pad at the beginning: sums of 2x2 windows.
    op::v1::Convolution conv(param(element::f32, {1, 1, 3, 3}), param(element::f32, {1, 1, 2, 2}), Strides{2, 2},
                             CoordinateDiff{1, 1}, CoordinateDiff{0, 0}, Strides{1, 1});
    const auto out = test::run(conv, {test::tensor(element::f32, {1, 1, 3, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9}),
                                      test::tensor(element::f32, {1, 1, 2, 2}, {1, 1, 1, 1})})[0];
    EXPECT_EQ(out.get_shape(), (Shape{1, 1, 2, 2}));
    EXPECT_EQ(test::values(out), (std::vector<double>{1, 5, 11, 28}));
}

// Convolution and its backward data pass against plain loops over their definitions, across
// spatial ranks, groups, strides, dilations, pads (negative too) and automatic padding.
struct Config {
    // groups > 1 selects GroupConvolution. kernel is always given ungrouped as [C_OUT, C_IN /
    // groups, k...], which plain_convolution reads directly.
    size_t groups;
    std::vector<size_t> data, kernel, strides, dilations;
    std::vector<int64_t> pads_begin, pads_end;
    PadType auto_pad;
};

// out[n, g*Co + o, y] = sum over c, k of data[n, g*Ci + c, y*s + k*d - pb] * w[g*Co + o, c, k]
std::vector<double> plain_convolution(const std::vector<double>& data, const Shape& ds, const std::vector<double>& w,
                                      const Shape& ws, const Shape& os, size_t groups, const Strides& s,
                                      const Strides& d, const CoordinateDiff& pb) {
    // ci is the input channels per group and co the output channels per group. Output channel oc
    // belongs to group oc / co, so it reads data channels (oc / co) * ci + c. Because the output
    // shape os is passed in, pads_end is never needed. Any tap outside the data is skipped, which
    // is zero padding.
    const size_t rank = ds.size() - 2, ci = ws[1], co = ws[0] / groups;
    std::vector<double> out(shape_size(os), 0);
    std::vector<size_t> o(rank), k(rank);
    const auto spatial = [&](const Shape& shape) { return Shape(shape.begin() + 2, shape.end()); };
    const Shape osp = spatial(os), ksp = spatial(ws), dsp = spatial(ds);
    // Loops run over batch, output channel and flat output position, then input channel and flat
    // kernel position. The data and weights are read in row-major layout.
    for (size_t n = 0; n < ds[0]; ++n)
        for (size_t oc = 0; oc < ws[0]; ++oc)
            for (size_t oi = 0; oi < shape_size(osp); ++oi) {
                double sum = 0;
                for (size_t c = 0; c < ci; ++c)
                    for (size_t ki = 0; ki < shape_size(ksp); ++ki) {
                        size_t rest_o = oi, rest_k = ki, data_index = 0;
                        bool inside = true;
                        // The flat indexes are split into per-axis coordinates with the last axis
                        // varying fastest, which matches row-major order.
                        for (size_t a = rank; a-- > 0;) {
                            o[a] = rest_o % osp[a], rest_o /= osp[a];
                            k[a] = rest_k % ksp[a], rest_k /= ksp[a];
                        }
                        for (size_t a = 0; a < rank; ++a) {
                            // The data coordinate is output * stride + tap * dilation -
                            // pads_begin, and it can be negative or past the end.
                            const int64_t i = static_cast<int64_t>(o[a] * s[a] + k[a] * d[a]) - pb[a];
                            inside = inside && i >= 0 && i < static_cast<int64_t>(dsp[a]);
                            // Once a coordinate falls outside, inside stays false, and data_index
                            // is no longer meaningful and is never used.
                            data_index = data_index * dsp[a] + (inside ? static_cast<size_t>(i) : 0);
                        }
                        if (!inside)
                            continue;
                        const size_t channel = (oc / co) * ci + c;
                        // Data is [N, C, spatial...] and weights are [C_OUT, ci, spatial...], both
                        // flattened row-major.
                        sum += data[(n * ds[1] + channel) * shape_size(dsp) + data_index] *
                               w[(oc * ci + c) * shape_size(ksp) + ki];
                    }
                // The sum is written once per output element, so out needs no accumulation.
                out[(n * os[1] + oc) * shape_size(osp) + oi] = sum;
            }
    return out;
}

// The rows cover rank 1 to rank 3, a 1 x 1 kernel, depthwise groups (4 groups of 1), negative pads
// and both SAME modes.
TEST(Convolution, MatchesPlainLoops) {
    const std::vector<Config> configs = {
        {1, {2, 3, 9}, {4, 3, 3}, {2}, {1}, {1}, {2}, PadType::EXPLICIT},
        {1, {1, 2, 7, 8}, {3, 2, 3, 2}, {1, 2}, {2, 1}, {2, 0}, {1, 3}, PadType::EXPLICIT},
        {3, {2, 6, 6, 5}, {6, 2, 3, 3}, {2, 1}, {1, 2}, {0, 0}, {0, 0}, PadType::SAME_UPPER},
        {2, {1, 4, 5, 4, 6}, {4, 2, 2, 3, 2}, {1, 2, 2}, {1, 1, 2}, {1, -1, 0}, {0, 2, 1}, PadType::EXPLICIT},
        {1, {1, 5, 6, 6}, {2, 5, 1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, PadType::EXPLICIT},
        {4, {1, 4, 6, 6}, {4, 1, 3, 3}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, PadType::SAME_LOWER},
    };
    // A fixed seed makes every run draw the same values.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> dist(-1, 1);
    for (const auto& c : configs) {
        const Shape ds(c.data);
        Shape ws(c.kernel);
        SCOPED_TRACE(ds.size() - 2);
        std::vector<double> data(shape_size(ds)), w(shape_size(ws));
        for (auto& x : data)
            x = std::round(dist(rng) * 8) / 8;  // exact in every type below
        for (auto& x : w)
            x = std::round(dist(rng) * 8) / 8;
        const Strides s(c.strides), d(c.dilations);
        std::shared_ptr<Node> node;
        Shape filters_shape = ws;
        // Group filters split C_OUT into [groups, C_OUT / groups]. For example, {6,2,3,3} with 3
        // groups becomes {3,2,2,3,3}. The flat order is unchanged, so the same w feeds both forms.
        if (c.groups > 1) {
            filters_shape = ws;
            filters_shape[0] = c.groups;
            filters_shape.insert(filters_shape.begin() + 1, ws[0] / c.groups);
        }
        for (const auto& type : {element::f32, element::f64, element::f16}) {
            SCOPED_TRACE(type.to_string());
            if (c.groups > 1)
                node = std::make_shared<op::v1::GroupConvolution>(param(type, ds), param(type, filters_shape), s,
                                                                  CoordinateDiff(c.pads_begin.begin(), c.pads_begin.end()),
                                                                  CoordinateDiff(c.pads_end.begin(), c.pads_end.end()), d,
                                                                  c.auto_pad);
            else
                node = std::make_shared<op::v1::Convolution>(param(type, ds), param(type, ws), s,
                                                             CoordinateDiff(c.pads_begin.begin(), c.pads_begin.end()),
                                                             CoordinateDiff(c.pads_end.begin(), c.pads_end.end()), d,
                                                             c.auto_pad);
            // The shape and the pads are read back from the node. Under SAME_UPPER or SAME_LOWER
            // the reference then uses the pads the operation resolved.
            const Shape os = node->get_output_shape(0);
            const auto& base = dynamic_cast<const op::util::ConvolutionBase&>(*node);
            const auto expected = plain_convolution(data, ds, w, ws, os, c.groups, s, d, base.get_pads_begin());
            const auto out = test::run(*node, {test::tensor(type, ds, data), test::tensor(type, filters_shape, w)})[0];
            ASSERT_EQ(out.get_shape(), os);
            const auto got = test::values(out);
            // f16 arithmetic gets a looser tolerance. Both tolerances scale with 1 + |expected|.
            const double tolerance = type == element::f16 ? 2e-2 : 1e-5;
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_NEAR(got[i], expected[i], tolerance * (1 + std::abs(expected[i]))) << i;
        }
    }
}

// The backward data pass is the transpose of the convolution: <conv(x), y> == <x, backprop(y)>
// for any x and y, with the convolution of the same geometry; output_padding restores data
// elements the forward windows never reach.
TEST(ConvolutionBackpropData, IsTheTransposeOfConvolution) {
    // Each geometry describes the forward convolution. The backward node takes its output shape as
    // data and must give back x's shape.
    struct Geometry {
        Shape x, filters;  // convolution data [N, C_IN, ...] and filters [C_OUT, C_IN, ...]
        Strides strides, dilations;
        CoordinateDiff pads_begin, pads_end;
    };
    const std::vector<Geometry> geometries = {
        {{2, 3, 9}, {4, 3, 3}, {2}, {1}, {1}, {2}},
        {{1, 2, 8, 7}, {3, 2, 3, 2}, {2, 1}, {1, 2}, {1, 0}, {1, 1}},
        {{1, 2, 5, 6, 4}, {2, 2, 2, 3, 2}, {1, 2, 2}, {2, 1, 1}, {0, 1, 0}, {1, 0, 1}},
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> dist(-1, 1);
    // Values are drawn unrounded, since only f64 is used here and the check has a tolerance.
    const auto random = [&](size_t n) {
        std::vector<double> v(n);
        for (auto& x : v)
            x = dist(rng);
        return v;
    };
    for (const auto& g : geometries) {
        SCOPED_TRACE(g.x.to_string());
        op::v1::Convolution conv(param(element::f64, g.x), param(element::f64, g.filters), g.strides, g.pads_begin,
                                 g.pads_end, g.dilations);
        const Shape y_shape = conv.get_output_shape(0);
        CoordinateDiff output_padding;
        // output_padding makes up the data elements past the last window. For {2,3,9}: y is 5
        // long, the windows reach 2 * 4 + 2 * 1 + 1 - 1 - 2 = 8, so 1 is added.
        for (size_t a = 0; a + 2 < g.x.size(); ++a) {
            const auto reached = static_cast<std::ptrdiff_t>(g.strides[a] * (y_shape[a + 2] - 1) +
                                                             (g.filters[a + 2] - 1) * g.dilations[a] + 1) -
                                 g.pads_begin[a] - g.pads_end[a];
            output_padding.push_back(static_cast<std::ptrdiff_t>(g.x[a + 2]) - reached);
        }
        // The backward pass reads filters [C_OUT, C_IN, ...] as [its data's channels, its result's].
        op::v1::ConvolutionBackpropData back(param(element::f64, y_shape), param(element::f64, g.filters), g.strides,
                                             g.pads_begin, g.pads_end, g.dilations, PadType::EXPLICIT, output_padding);
        // Without the right output_padding, the backward result would be shorter than x and the
        // inner products below would not line up.
        ASSERT_EQ(back.get_output_shape(0), g.x);
        const auto x = random(shape_size(g.x)), w = random(shape_size(g.filters)), y = random(shape_size(y_shape));
        // One weight tensor feeds both passes, so the identity compares the same operator and its
        // transpose.
        const auto wt = test::tensor(element::f64, g.filters, w);
        const auto cx = test::values(test::run(conv, {test::tensor(element::f64, g.x, x), wt})[0]);
        const auto by = test::values(test::run(back, {test::tensor(element::f64, y_shape, y), wt})[0]);
        // lhs is <conv(x), y> and rhs is <x, backprop(y)>. They agree up to f64 rounding, scaled
        // by 1 + |lhs|.
        double lhs = 0, rhs = 0;
        for (size_t i = 0; i < y.size(); ++i)
            lhs += cx[i] * y[i];
        for (size_t i = 0; i < x.size(); ++i)
            rhs += x[i] * by[i];
        EXPECT_NEAR(lhs, rhs, 1e-9 * (1 + std::abs(lhs)));
    }
}

TEST(Convolution, Attributes) {
    op::v1::ConvolutionBackpropData node(param(element::f32, {1, 4, 4}), param(element::f32, {4, 2, 3}), Strides{},
                                         CoordinateDiff{}, CoordinateDiff{}, Strides{}, PadType::SAME_LOWER);
    // Attributes are listed in this order. Only auto_pad is listed with its value, written in
    // lower case.
    EXPECT_EQ(test::attribute_names(node), (std::vector<std::string>{"strides", "dilations", "pads_begin",
                                                                      "pads_end", "auto_pad=same_lower",
                                                                      "output_padding"}));
    // The text NOTSET parses to EXPLICIT.
    EXPECT_EQ(as_enum<PadType>("NOTSET"), PadType::EXPLICIT);
    EXPECT_EQ(as_string(PadType::VALID), "valid");
}

}  // namespace
