// Mean-variance normalisation over trailing axes (the rows kernel behind MVN's evaluate) against the
// double-accumulating reference; AvgPool v16's dilated windows, Col2Im, GroupNormalization and
// LRN: shapes, refusals, numbers and IR round trips.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <vector>

#include "error_checks.hpp"
#include "window_op_helpers.hpp"
#include "quorvix/core/ir_reader.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/core/serialize.hpp"
#include "quorvix/kernels/normalization.hpp"
#include "quorvix/op/avg_pool.hpp"
#include "quorvix/op/col2im.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/group_normalization.hpp"
#include "quorvix/op/lrn.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/reference/normalize.hpp"
#include "quorvix/base/tensor.hpp"

using namespace qx;

namespace {

struct RowsCase {
    size_t rows, length;
    double offset;  // added to every value: the variance must not cancel away
    bool normalize_variance, inside_sqrt;
};

class MvnRows : public ::testing::TestWithParam<RowsCase> {};

template <class T>
void expect_rows_match_reference(const RowsCase& c, double tolerance) {
    Tensor in(element::from<T>(), Shape{c.rows, c.length});
    std::mt19937 rng(5);
    std::normal_distribution<double> dist(0.0, 1.0);
    T* x = in.data<T>();
    for (size_t i = 0; i < in.get_size(); ++i)
        x[i] = static_cast<T>(c.offset + dist(rng));
    Tensor expected(in.get_element_type(), in.get_shape()), got(in.get_element_type(), in.get_shape());
    reference::mvn<T>(in, expected, AxisSet{1}, c.normalize_variance, 1e-5, c.inside_sqrt);
    kernels::mvn_rows(x, got.data<T>(), c.rows, c.length, c.normalize_variance, 1e-5, c.inside_sqrt);
    for (size_t i = 0; i < in.get_size(); ++i)
        ASSERT_NEAR(got.data<T>()[i], expected.data<T>()[i], tolerance) << "element " << i;
}

TEST_P(MvnRows, MatchesTheReference) {
    expect_rows_match_reference<float>(GetParam(), 2e-5);
    expect_rows_match_reference<double>(GetParam(), 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Shapes, MvnRows,
                         ::testing::Values(RowsCase{1, 1, 0.0, true, true},        // one value: zero
                                           RowsCase{3, 7, 0.0, true, true},        // tails shorter than a vector
                                           RowsCase{64, 4096, 0.0, true, false},   // rows split over threads
                                           RowsCase{5, 1000, 1e4, true, true},     // far from zero
                                           RowsCase{9, 33, 3.0, false, true}));    // centring only

}  // namespace

// --- AvgPool v16: dilated windows ----------------------------------------------------------------

namespace {

std::shared_ptr<op::v16::AvgPool> dilated_pool(const PartialShape& shape, const Strides& dilations, bool exclude_pad,
                                               op::RoundingType rounding = op::RoundingType::FLOOR) {
    return std::make_shared<op::v16::AvgPool>(std::make_shared<op::v0::Parameter>(element::f32, shape), Strides{1, 1},
                                              dilations, Shape{1, 1}, Shape{1, 1}, Shape{2, 2}, exclude_pad, rounding);
}

TEST(AvgPool16, ShapesCountTheDilatedWindow) {
    // length 6 + pads 2 - (2 - 1) * 3 - 1 = 4, over stride 1, + 1 = 5
    EXPECT_EQ(dilated_pool({1, 2, 6, Dimension(4, 9)}, {3, 2}, true)->get_output_partial_shape(0),
              (PartialShape{1, 2, 5, Dimension(4, 9)}));
    EXPECT_EQ(dilated_pool(PartialShape::dynamic(), {3, 2}, true)->get_output_partial_shape(0),
              PartialShape::dynamic(4));
    test::expect_error([] { dilated_pool({1, 1, 4, 4}, {0, 1}, true); }, "dilations must be positive");
    test::expect_error([] { dilated_pool({1, 1, 2, 4}, {4, 1}, true); }, "longer than the padded data");
}

// A 1x1x3x3 ramp, window 2x2 dilated by 2 with one padding each side: every window sees the corners
// of a 3x3 block around an output position; padding counts only without exclude_pad.
TEST(AvgPool16, MeansOverTheDilatedPositions) {
    Tensor x(element::f32, Shape{1, 1, 3, 3});
    for (size_t i = 0; i < 9; ++i)
        x.data<float>()[i] = static_cast<float>(i);
    for (const bool exclude_pad : {true, false}) {
        const auto pool = dilated_pool({1, 1, 3, 3}, {2, 2}, exclude_pad);
        ASSERT_EQ(pool->get_output_shape(0), (Shape{1, 1, 3, 3}));
        TensorVector outputs(1);
        ASSERT_TRUE(pool->evaluate(outputs, {x}));
        const float* y = outputs[0].data<float>();
        // Output (1, 1) reads x[0, 0], x[0, 2], x[2, 0], x[2, 2]; output (0, 0) reads x[1, 1] and padding.
        EXPECT_FLOAT_EQ(y[4], (0 + 2 + 6 + 8) / 4.0f);
        EXPECT_FLOAT_EQ(y[0], exclude_pad ? 4.0f : 4.0f / 4);
        // Output (0, 1) reads x[1, 0], x[1, 2] and two padded positions.
        EXPECT_FLOAT_EQ(y[1], exclude_pad ? (3 + 5) / 2.0f : (3 + 5) / 4.0f);
    }
}

}  // namespace

// --- Col2Im --------------------------------------------------------------------------------------

namespace {

std::shared_ptr<Node> i64s(std::vector<int64_t> values) {
    return op::v0::Constant::create(element::i64, Shape{values.size()}, values);
}

std::shared_ptr<op::v15::Col2Im> col2im(const PartialShape& data, const Output<Node>& out, const Output<Node>& kernel) {
    return std::make_shared<op::v15::Col2Im>(std::make_shared<op::v0::Parameter>(element::f32, data), out, kernel,
                                             Strides{1, 2}, Strides{}, Shape{}, Shape{0, 1});
}

TEST(Col2Im, ShapesFromConstantSizes) {
    // image 4x5 padded to 4x6, kernel 2x2, strides 1x2: 3 x 3 blocks
    EXPECT_EQ(col2im({Dimension::dynamic(), 12, 9}, i64s({4, 5}), i64s({2, 2}))->get_output_partial_shape(0),
              (PartialShape{Dimension::dynamic(), 3, 4, 5}));
    EXPECT_EQ(col2im({12, Dimension::dynamic()}, i64s({4, 5}), i64s({2, 2}))->get_output_partial_shape(0),
              (PartialShape{3, 4, 5}));
    const auto runtime_size = std::make_shared<op::v0::Parameter>(element::i64, PartialShape{2});
    EXPECT_EQ(col2im({1, 12, 9}, runtime_size, i64s({2, 2}))->get_output_partial_shape(0), PartialShape::dynamic());
    test::expect_error([&] { col2im({1, 10, 9}, i64s({4, 5}), i64s({2, 2})); }, "do not split into kernels of 4");
    test::expect_error([&] { col2im({1, 12, 8}, i64s({4, 5}), i64s({2, 2})); }, "holds 8 blocks where the sizes give 9");
    test::expect_error([&] { col2im({1, 12, 9}, i64s({4, 5, 6}), i64s({2, 2})); }, "one value per spatial axis");
    test::expect_error([&] { col2im({1, 12, 9}, i64s({1, 5}), i64s({2, 2})); }, "longer than the padded image");
}

// Sizes given at run time that do not match the data are refused, not read past.
TEST(Col2Im, RefusesRunTimeSizesThatDoNotMatchTheData) {
    const auto sizes = std::make_shared<op::v0::Parameter>(element::i64, PartialShape{2});
    const auto node = col2im({1, 4, 3}, sizes, i64s({2, 2}));
    Tensor data(element::f32, Shape{1, 4, 3}), out_size(element::i64, Shape{2}), kernel(element::i64, Shape{2});
    std::fill_n(data.data<float>(), 12, 1.0f);
    std::fill_n(kernel.data<int64_t>(), 2, 2);
    out_size.data<int64_t>()[0] = 2;
    out_size.data<int64_t>()[1] = 5;  // 1 x 3 blocks: fits
    TensorVector outputs(1);
    ASSERT_TRUE(node->evaluate(outputs, {data, out_size, kernel}));
    EXPECT_EQ(outputs[0].get_shape(), (Shape{1, 1, 2, 5}));
    // Each image column is covered once by the 2x2 kernels at strides 1x2 over 5 + 1 padded columns.
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(outputs[0].data<float>()[i], 1.0f) << i;
    out_size.data<int64_t>()[1] = 9;  // 1 x 5 blocks: more than the data holds
    test::expect_error([&] { node->evaluate(outputs, {data, out_size, kernel}); },
                       "does not hold whole kernels");
}

}  // namespace

// --- GroupNormalization --------------------------------------------------------------------------

namespace {

// The model written to IR files and read back (weights of constants included).
std::shared_ptr<Model> round_trip(const Model& model) {
    std::ostringstream xml, bin;
    serialize(model, xml, bin);
    const std::string bytes = bin.str();
    Tensor weights(element::u8, Shape{bytes.size()});
    std::copy(bytes.begin(), bytes.end(), static_cast<char*>(weights.data()));
    return read_ir(xml.str(), weights);
}

std::shared_ptr<op::v12::GroupNormalization> group_norm(const PartialShape& data, const PartialShape& params,
                                                        int64_t groups) {
    const auto p = [](const PartialShape& s) { return std::make_shared<op::v0::Parameter>(element::f32, s); };
    return std::make_shared<op::v12::GroupNormalization>(p(data), p(params), p(params), groups, 1e-5);
}

TEST(GroupNormalization, ShapesAndRefusals) {
    EXPECT_EQ(group_norm({Dimension::dynamic(), Dimension::dynamic(), 7}, {6}, 3)->get_output_partial_shape(0),
              (PartialShape{Dimension::dynamic(), 6, 7}));
    EXPECT_EQ(group_norm(PartialShape::dynamic(), PartialShape::dynamic(), 3)->get_output_partial_shape(0),
              PartialShape::dynamic());
    test::expect_error([] { group_norm({2, 6, 4}, {6}, 4); }, "do not split into 4 groups");
    test::expect_error([] { group_norm({2, 6, 4}, {5}, 3); }, "one value per channel");
    test::expect_error([] { group_norm({2, 6, 4}, {6}, 0); }, "num_groups must be positive");
}

// Two groups of two channels; each group of [2, 2] values normalised together, then scaled and
// shifted per channel. Comes back from IR files with the same attributes and numbers.
TEST(GroupNormalization, NumbersSurviveTheIRRoundTrip) {
    const auto node = group_norm({1, 4, 2}, {4}, 2);
    ParameterVector params;
    for (const auto& input : node->input_values())
        params.push_back(as_type_ptr<op::v0::Parameter>(input.get_node_shared_ptr()));
    const auto model = std::make_shared<Model>(node->outputs(), params);
    const auto restored = round_trip(*model);
    for (const auto& op : restored->get_ordered_ops()) {
        if (op->get_type_info() == node->get_type_info()) {
            EXPECT_EQ(test::attribute_values(*op), test::attribute_values(*node));
        }
    }

    const std::vector<float> x{1, 3, 1, 3, 0, 0, 4, 4}, scale{1, 2, 1, 1}, bias{0, 0, 10, 0};
    TensorVector inputs;
    for (const auto* values : {&x, &scale, &bias}) {
        inputs.emplace_back(element::f32, values == &x ? Shape{1, 4, 2} : Shape{4});
        std::copy(values->begin(), values->end(), inputs.back().data<float>());
    }
    for (const auto& m : {model, restored}) {
        TensorVector outputs;
        ASSERT_TRUE(m->evaluate(outputs, inputs));
        const float* y = outputs[0].data<float>();
        const float one = 1.0f / std::sqrt(1.0f + 1e-5f), two = 2.0f / std::sqrt(4.0f + 1e-5f);
        const std::vector<float> expected{-one, one, -2 * one, 2 * one, 10 - two, 10 - two, two, two};
        for (size_t i = 0; i < expected.size(); ++i)
            EXPECT_NEAR(y[i], expected[i], 1e-6) << i;
    }
}

}  // namespace

// --- LRN -----------------------------------------------------------------------------------------

namespace {

std::shared_ptr<op::v0::LRN> lrn(const PartialShape& shape, std::vector<int64_t> axes, size_t size) {
    return std::make_shared<op::v0::LRN>(std::make_shared<op::v0::Parameter>(element::f32, shape), i64s(std::move(axes)),
                                         0.5, 0.75, 2.0, size);
}

TEST(LRN, ShapesAndRefusals) {
    EXPECT_EQ(lrn({Dimension::dynamic(), 3, Dimension(2, 5)}, {1}, 3)->get_output_partial_shape(0),
              (PartialShape{Dimension::dynamic(), 3, Dimension(2, 5)}));
    test::expect_error([] { lrn({1, 3, 4}, {3}, 3); }, "out of the tensor rank range");
    test::expect_error([] { lrn({1, 3, 4}, {1}, 0); }, "size must be positive");
}

// A window of 2 over two axes of a 1x2x2 tensor: position (i, j) sums the squares at rows i..i+1
// and columns j..j+1 inside the data; alpha is divided by 2^2. Same numbers after the IR round trip.
TEST(LRN, WindowsOverSeveralAxes) {
    const auto node = lrn({1, 2, 2}, {-2, 2}, 2);
    const auto model = std::make_shared<Model>(node->outputs(),
                                               ParameterVector{as_type_ptr<op::v0::Parameter>(node->get_input_node_shared_ptr(0))});
    const auto restored = round_trip(*model);
    Tensor x(element::f32, Shape{1, 2, 2});
    const std::vector<float> values{1, 2, 3, 4};
    std::copy(values.begin(), values.end(), x.data<float>());
    const std::vector<double> sums{1 + 4 + 9 + 16, 4 + 16, 9 + 16, 16};
    for (const auto& m : {model, restored}) {
        TensorVector outputs;
        ASSERT_TRUE(m->evaluate(outputs, {x}));
        for (size_t i = 0; i < 4; ++i)
            EXPECT_NEAR(outputs[0].data<float>()[i], values[i] / std::pow(2.0 + 0.5 / 4 * sums[i], 0.75), 1e-6) << i;
    }
}

}  // namespace
