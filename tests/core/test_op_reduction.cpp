// Reductions, TopK and the normalisations: shape inference, the reduction bases' API and
// reference numbers.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/base/element_convert.hpp"
#include "quorvix/op/batch_norm.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/mvn.hpp"
#include "quorvix/op/normalize_l2.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/reduce_l2.hpp"
#include "quorvix/op/reduce_logical_and.hpp"
#include "quorvix/op/reduce_logical_or.hpp"
#include "quorvix/op/reduce_max.hpp"
#include "quorvix/op/reduce_mean.hpp"
#include "quorvix/op/reduce_min.hpp"
#include "quorvix/op/reduce_prod.hpp"
#include "quorvix/op/reduce_sum.hpp"
#include "quorvix/op/topk.hpp"
#include "quorvix/op/util/index_reduction.hpp"
#include "quorvix/base/tensor.hpp"

using namespace qx;

namespace {

std::shared_ptr<op::v0::Parameter> param(element::Type type, const PartialShape& shape) {
    return std::make_shared<op::v0::Parameter>(type, shape);
}

// Axes as a 1-D i64 Constant, so they are known when the node is built. An empty list gives shape
// [0].
std::shared_ptr<op::v0::Constant> axes(const std::vector<int64_t>& values) {
    return std::make_shared<op::v0::Constant>(element::i64, Shape{values.size()}, values);
}

// Values are written as f64 and converted into the target type, so the same literal lists serve
// f32, i32, i8 and boolean tensors.
Tensor tensor(element::Type type, const Shape& shape, const std::vector<double>& values) {
    Tensor t(type, shape);
    element::convert_elements(values.data(), element::f64, t.data(), type, values.size());
    return t;
}

// Run-time axes for the nodes whose axes input is a Parameter.
Tensor axes_tensor(const std::vector<int64_t>& values) {
    Tensor t(element::i64, Shape{values.size()});
    std::copy(values.begin(), values.end(), t.data<int64_t>());
    return t;
}

// Reads any element type back as doubles, so results of every type compare against one literal
// list.
std::vector<double> values(const Tensor& t) {
    return element::cast_elements<double>(t.data(), t.get_element_type(), t.get_size());
}

// The outputs start as default tensors that evaluate fills. A false return is reported, but the
// outputs are still returned.
TensorVector run(const Node& node, const TensorVector& inputs) {
    TensorVector outputs(node.get_output_size());
    EXPECT_TRUE(node.evaluate(outputs, inputs)) << node;
    return outputs;
}

// Only NodeValidationFailure is caught; other exception types propagate. No exception at all is a
// failure, and the caught message must contain text.
void expect_validation_error(const std::function<void()>& f, const std::string& text) {
    try {
        f();
    } catch (const NodeValidationFailure& e) {
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << "message: " << e.what();
        return;
    }
    ADD_FAILURE() << "no validation failure, expected: " << text;
}

// A NaN in expected requires a NaN in actual, because NaN never compares within any tolerance.
void expect_near(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        if (std::isnan(expected[i]))
            EXPECT_TRUE(std::isnan(actual[i])) << "at " << i;
        else
            EXPECT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
    }
}

// Arg-max style operation over the IndexReduction base.
class IndexOf : public op::util::IndexReduction {
public:
    QX_OP("IndexOf", "test", op::util::IndexReduction);
    IndexOf() = default;
    // A bare IndexReduction: the base holds the axis and index type, and validation runs once at
    // construction.
    IndexOf(const Output<Node>& arg, uint64_t axis, const element::Type& type) : IndexReduction(arg, axis, type) {
        constructor_validate_and_infer_types();
    }
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override {
        // Clones use the current axis and index type, so earlier setter calls carry over.
        return std::make_shared<IndexOf>(inputs.at(0), m_axis, m_index_element_type);
    }
};

}  // namespace

TEST(OpReduction, OutputShapes) {
    struct Case {
        PartialShape data;
        std::shared_ptr<Node> axes;  // a Constant or a Parameter
        bool keep_dims;
        PartialShape expected;
    };
    const PartialShape data{2, Dimension(3, 5), Dimension::dynamic(), 4};
    // For axes {1, -1}, -1 normalises to 3, so dimensions 1 and 3 are removed, giving [2, ?]. For
    // {3, 3, -1}, axis 3 is named three times but removed once. A scalar i32 axis 0 removes the
    // leading 2.
    const std::vector<Case> cases = {
        {data, axes({1, -1}), false, PartialShape{2, Dimension::dynamic()}},
        {data, axes({1, -1}), true, PartialShape{2, 1, Dimension::dynamic(), 1}},
        {data, axes({3, 3, -1}), false, PartialShape{2, Dimension(3, 5), Dimension::dynamic()}},
        {data, axes({}), false, data},  // no axes: nothing reduced
        {data, std::make_shared<op::v0::Constant>(element::i32, Shape{}, 0), false,
         PartialShape{Dimension(3, 5), Dimension::dynamic(), 4}},
        {PartialShape::dynamic(), axes({0}), true, PartialShape::dynamic()},
        {PartialShape::dynamic(), axes({}), true, PartialShape::dynamic()},
        // Axes known only at run time: each dimension is itself or 1 with keep_dims; one axis
        // removes one dimension; otherwise the rank is unknown.
        {data, param(element::i64, PartialShape{2}), true,
         PartialShape{Dimension(1, 2), Dimension(1, 5), Dimension::dynamic(), Dimension(1, 4)}},
        {data, param(element::i64, PartialShape{1}), false, PartialShape::dynamic(3)},
        {data, param(element::i64, PartialShape{}), false, PartialShape::dynamic(3)},
        {data, param(element::i64, PartialShape{2}), false, PartialShape::dynamic()},
        {data, param(element::i64, PartialShape{0}), false, data},
    };
    // With run-time axes of shape [2] and keep_dims, each dimension may or may not become 1, so 2
    // gives 1..2 and 3..5 gives 1..5. Without keep_dims the two axes may coincide, leaving rank 2
    // or 3, so the rank is unknown.
    for (const auto& c : cases) {
        const auto x = param(element::f32, c.data);
        op::v1::ReduceSum sum(x, c.axes, c.keep_dims);
        // The friendly name tells the cases apart in failure messages.
        SCOPED_TRACE(sum.get_friendly_name());
        EXPECT_EQ(sum.get_output_partial_shape(0), c.expected);
        EXPECT_EQ(sum.get_output_element_type(0), element::f32);
    }
}

TEST(OpReduction, RefusesBadAxesAndTypes) {
    const auto x = param(element::f32, PartialShape{2, 3});
    // For rank 2, valid axes run from -2 to 1.
    expect_validation_error([&] { op::v1::ReduceMax(x, axes({2})); }, "Axis 2 out of the tensor rank range [-2, 1].");
    expect_validation_error([&] { op::v1::ReduceMax(x, param(element::f32, PartialShape{1})); },
                            "Axes input must have an integer element type. Got: f32.");
    expect_validation_error([&] { op::v1::ReduceMax(x, param(element::i64, PartialShape{1, 1})); },
                            "Axes input must be a scalar or a 1D tensor. Got: [1,1].");
    expect_validation_error([&] { op::v1::ReduceSum(param(element::boolean, {2}), axes({0})); },
                            "Element type of data input must be numeric. Got: boolean.");
    expect_validation_error([&] { op::v1::ReduceLogicalOr(x, axes({0})); },
                            "Element type of data input must be boolean. Got: f32.");
}

TEST(OpReduction, ReductionAxesThroughTheBase) {
    const auto x = param(element::f32, PartialShape{2, 3, 4});
    auto mean = std::make_shared<op::v1::ReduceMean>(x, axes({-1, 0}), true);
    // The node is used through its ArithmeticReduction base to exercise the base's axes and
    // keep_dims accessors.
    op::util::ArithmeticReduction& base = *mean;
    EXPECT_TRUE(base.reduction_axes_constant());
    // -1 normalises to 2, and the set is ordered, giving {0, 2}.
    EXPECT_EQ(base.get_reduction_axes(), (AxisSet{0, 2}));
    EXPECT_TRUE(base.get_keep_dims());

    // The output shape is checked right after set_reduction_axes with no validate call.
    // set_keep_dims below is followed by one.
    base.set_reduction_axes(AxisSet{1});
    EXPECT_EQ(base.get_reduction_axes(), (AxisSet{1}));
    EXPECT_EQ(mean->get_output_partial_shape(0), (PartialShape{2, 1, 4}));
    base.set_keep_dims(false);
    mean->validate_and_infer_types();
    EXPECT_EQ(mean->get_output_partial_shape(0), (PartialShape{2, 4}));

    op::v1::ReduceMean dynamic(x, param(element::i64, PartialShape{1}));
    EXPECT_FALSE(dynamic.reduction_axes_constant());
    // Axes from a Parameter have no value at build time, so asking for them throws.
    EXPECT_THROW(dynamic.get_reduction_axes(), Exception);
}

TEST(OpReduction, EvaluatesEveryReduction) {
    // [2, 3] = [[1, -2, 3], [4, 5, -6]]
    const auto data = tensor(element::f32, {2, 3}, {1, -2, 3, 4, 5, -6});
    const auto x = param(element::f32, PartialShape{2, 3});
    const auto a = param(element::i64, PartialShape{1});
    // over_rows reduces axis 0 and leaves one value per column. over_columns reduces axis 1 and
    // leaves one value per row.
    const auto over_rows = axes_tensor({0}), over_columns = axes_tensor({-1});
    struct Case {
        std::shared_ptr<Node> node;
        Tensor axes;
        Shape shape;
        std::vector<double> expected;
    };
    // Sum over axis 0: 1 + 4 = 5, -2 + 5 = 3, 3 - 6 = -3. Product over axis 0: 4, -10, -18. L2 of
    // row 0 is sqrt(1 + 4 + 9) = sqrt(14). Reducing both axes gives a scalar 5 of shape [], and
    // empty axes leave the data as it is.
    const std::vector<Case> cases = {
        {std::make_shared<op::v1::ReduceSum>(x, a), over_rows, {3}, {5, 3, -3}},
        {std::make_shared<op::v1::ReduceSum>(x, a, true), over_columns, {2, 1}, {2, 3}},
        {std::make_shared<op::v1::ReduceMean>(x, a), over_columns, {2}, {2.0 / 3, 1}},
        {std::make_shared<op::v1::ReduceMax>(x, a), over_rows, {3}, {4, 5, 3}},
        {std::make_shared<op::v1::ReduceMin>(x, a), over_columns, {2}, {-2, -6}},
        {std::make_shared<op::v1::ReduceProd>(x, a), over_rows, {3}, {4, -10, -18}},
        {std::make_shared<op::v4::ReduceL2>(x, a), over_columns, {2}, {std::sqrt(14.0), std::sqrt(77.0)}},
        {std::make_shared<op::v1::ReduceSum>(x, param(element::i64, PartialShape{2})), axes_tensor({0, 1}), {}, {5}},
        {std::make_shared<op::v1::ReduceMax>(x, param(element::i64, PartialShape{0})), axes_tensor({}), {2, 3},
         {1, -2, 3, 4, 5, -6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node->get_type_name());
        // The nodes' axes come from Parameters whose values arrive only here, as the second
        // tensor.
        const auto outputs = run(*c.node, {data, c.axes});
        EXPECT_EQ(outputs[0].get_shape(), c.shape);
        expect_near(values(outputs[0]), c.expected, 1e-5);
    }
}

TEST(OpReduction, IntegerAndEmptyReductions) {
    const auto x = param(element::i32, PartialShape{2, 2});
    const auto a = param(element::i64, PartialShape{1});
    const auto data = tensor(element::i32, {2, 2}, {-7, 2, 3, 4});
    // The integer mean truncates toward zero, as C++ division does.
    EXPECT_EQ(values(run(op::v1::ReduceMean(x, a), {data, axes_tensor({0})})[0]), (std::vector<double>{-2, 3}));
    // Sums accumulate in 64 bits and wrap into the element type.
    const auto bytes = param(element::i8, PartialShape{2});
    // 100 + 100 = 200 is above the i8 maximum 127 and wraps to 200 - 256 = -56.
    EXPECT_EQ(values(run(op::v1::ReduceSum(bytes, a), {tensor(element::i8, {2}, {100, 100}), axes_tensor({0})})[0]),
              (std::vector<double>{-56}));
    // Reducing an axis of length 0: the identity of each reduction.
    const auto empty = param(element::f32, PartialShape{0, 2});
    const auto no_rows = tensor(element::f32, {0, 2}, {});
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    // With zero rows, each of the two columns reduces nothing. The results are the sum's 0, the
    // product's 1, max's -inf, and mean's 0 / 0 = NaN.
    expect_near(values(run(op::v1::ReduceSum(empty, a), {no_rows, axes_tensor({0})})[0]), {0, 0}, 0);
    expect_near(values(run(op::v1::ReduceProd(empty, a), {no_rows, axes_tensor({0})})[0]), {1, 1}, 0);
    EXPECT_EQ(values(run(op::v1::ReduceMax(empty, a), {no_rows, axes_tensor({0})})[0]),
              (std::vector<double>{-inf, -inf}));
    expect_near(values(run(op::v1::ReduceMean(empty, a), {no_rows, axes_tensor({0})})[0]), {nan, nan}, 0);
    const auto empty_ints = param(element::i8, PartialShape{0});
    // The min of an empty i8 axis is the largest i8 value, 127.
    EXPECT_EQ(values(run(op::v1::ReduceMin(empty_ints, a), {tensor(element::i8, {0}, {}), axes_tensor({0})})[0]),
              (std::vector<double>{127}));
    // NaN wins in max and min.
    EXPECT_TRUE(std::isnan(values(run(op::v1::ReduceMax(param(element::f32, {3}), a),
                                      {tensor(element::f32, {3}, {1, nan, 2}), axes_tensor({0})})[0])[0]));
}

TEST(OpReduction, LogicalReductions) {
    const auto x = param(element::boolean, PartialShape{2, 3});
    const auto a = param(element::i64, PartialShape{1});
    const auto data = tensor(element::boolean, {2, 3}, {1, 0, 1, 1, 1, 1});
    // Row 0 [1, 0, 1] holds a false, so its AND is 0. Row 1 is all true.
    EXPECT_EQ(values(run(op::v1::ReduceLogicalAnd(x, a), {data, axes_tensor({1})})[0]), (std::vector<double>{0, 1}));
    const auto any = run(op::v1::ReduceLogicalOr(x, a, true), {data, axes_tensor({0})})[0];
    // keep_dims keeps the reduced axis 0 with length 1.
    EXPECT_EQ(any.get_shape(), (Shape{1, 3}));
    EXPECT_EQ(values(any), (std::vector<double>{1, 1, 1}));
}

TEST(OpIndexReduction, AxisAndIndexType) {
    const auto x = param(element::f32, PartialShape{2, Dimension::dynamic(), 4});
    IndexOf index(x, 1, element::i32);
    // Removing axis 1 of [2, ?, 4] leaves [2, 4], because the unknown dimension is the one
    // reduced.
    EXPECT_EQ(index.get_output_partial_shape(0), (PartialShape{2, 4}));
    EXPECT_EQ(index.get_output_element_type(0), element::i32);
    index.set_reduction_axis(2);
    index.set_index_element_type(element::i64);
    // This explicit call refreshes the output after both setters.
    index.validate_and_infer_types();
    EXPECT_EQ(index.get_reduction_axis(), 2u);
    // Axis 2 now removes the 4, so the unknown dimension remains.
    EXPECT_EQ(index.get_output_partial_shape(0), (PartialShape{2, Dimension::dynamic()}));
    EXPECT_EQ(index.get_output_element_type(0), element::i64);
    // The axis must be below the rank, so 3 is refused for rank 3.
    expect_validation_error([&] { IndexOf(x, 3, element::i64); },
                            "Reduction axis (3) is not less than argument rank (3).");
    expect_validation_error([&] { IndexOf(x, 0, element::f32); }, "Index element type must be i32 or i64. Got: f32.");
}

TEST(OpTopK, OutputShapes) {
    struct Case {
        PartialShape data;
        std::shared_ptr<Node> k;
        int64_t axis;
        PartialShape expected;
    };
    const auto k3 = std::make_shared<op::v0::Constant>(element::i64, Shape{}, 3);
    const auto k_unknown = param(element::i32, PartialShape{});
    // The length along the axis becomes min(length, k). So 5 with k 3 gives 3, 2 gives 2, 2..8
    // gives 2..3, and unknown gives 0..3. With k unknown, 6 gives 0..6. With unknown rank, axis 5
    // can't be checked and the shape stays unknown.
    const std::vector<Case> cases = {
        {PartialShape{2, 5}, k3, 1, PartialShape{2, 3}},
        {PartialShape{2, 2}, k3, -1, PartialShape{2, 2}},  // k beyond the length
        {PartialShape{Dimension(2, 8), 4}, k3, 0, PartialShape{Dimension(2, 3), 4}},
        {PartialShape{Dimension::dynamic(), 4}, k3, 0, PartialShape{Dimension(0, 3), 4}},
        {PartialShape{6, 4}, k_unknown, 0, PartialShape{Dimension(0, 6), 4}},
        {PartialShape::dynamic(), k3, 5, PartialShape::dynamic()},
    };
    for (const auto& c : cases) {
        // Values keep the data's type, and indices take the given i64.
        op::v11::TopK topk(param(element::f32, c.data), c.k, c.axis, "max", "value", element::i64);
        EXPECT_EQ(topk.get_output_partial_shape(0), c.expected) << c.data;
        EXPECT_EQ(topk.get_output_partial_shape(1), c.expected) << c.data;
        EXPECT_EQ(topk.get_output_element_type(0), element::f32);
        EXPECT_EQ(topk.get_output_element_type(1), element::i64);
    }
    EXPECT_EQ(op::v11::TopK(param(element::f32, {2, 5}), k3, -1, "min", "none").get_k(), 3u);
}

TEST(OpTopK, RefusesBadInputs) {
    const auto x = param(element::f32, PartialShape{2, 5});
    const auto k = std::make_shared<op::v0::Constant>(element::i64, Shape{}, 2);
    expect_validation_error([&] { op::v11::TopK(x, k, 2, "max", "value"); },
                            "Axis 2 out of the tensor rank range [-2, 1].");
    const auto negative = std::make_shared<op::v0::Constant>(element::i64, Shape{}, -1);
    expect_validation_error([&] { op::v11::TopK(x, negative, 0, "max", "value"); },
                            "The value of 'K' must not be negative. Got: -1.");
    expect_validation_error([&] { op::v11::TopK(x, param(element::i64, {1}), 0, "max", "value"); },
                            "The 'K' input must be a scalar.");
    expect_validation_error([&] { op::v11::TopK(x, param(element::f32, {}), 0, "max", "value"); },
                            "K input must have an integer element type. Got: f32.");
    expect_validation_error([&] { op::v11::TopK(x, k, 0, "max", "value", element::f32); },
                            "Index element type attribute should be either 'i32' or 'i64'. Got: f32.");
    // A mode text other than max or min is refused; the test accepts any Exception here.
    EXPECT_THROW(op::v11::TopK(x, k, 0, "largest", "value"), Exception);
}

TEST(OpTopK, EvaluatesModesAndSorts) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Two lines along axis 1 of [2, 5].
    const auto data = tensor(element::f32, {2, 5}, {3, 1, 4, 1, 5, 2, nan, 7, 2, 0});
    const auto x = param(element::f32, PartialShape{2, 5});
    const auto k = param(element::i64, PartialShape{});
    struct Case {
        const char* mode;
        const char* sort;
        int64_t k;
        std::vector<double> values, indices;
    };
    // Row 0 is [3, 1, 4, 1, 5] and row 1 is [2, NaN, 7, 2, 0]. Max picks 5, 4, 3 at 4, 2, 0; in
    // row 1, NaN ranks above 7 and the tie of 2s takes index 0. Min in row 1 gives 0, 2, 2 at 4,
    // 0, 3, and NaN is not among the smallest. Sorting by index returns the same picks in index
    // order. k 9 is cut to the row length 5, and k 0 gives empty outputs.
    const std::vector<Case> cases = {
        {"max", "value", 3, {5, 4, 3, nan, 7, 2}, {4, 2, 0, 1, 2, 0}},
        {"min", "value", 3, {1, 1, 3, 0, 2, 2}, {1, 3, 0, 4, 0, 3}},  // equal values keep index order
        {"max", "index", 3, {3, 4, 5, 2, nan, 7}, {0, 2, 4, 0, 1, 2}},
        {"min", "index", 2, {1, 1, 2, 0}, {1, 3, 0, 4}},
        {"max", "none", 9, {5, 4, 3, 1, 1, nan, 7, 2, 2, 0}, {4, 2, 0, 1, 3, 1, 2, 0, 3, 4}},
        {"max", "value", 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.sort + " " + std::to_string(c.k));
        // Each case runs with i32 and with i64 indices, and the index output must carry that type.
        for (const auto index_type : {element::i32, element::i64}) {
            op::v11::TopK topk(x, k, 1, c.mode, c.sort, index_type);
            const auto kt = tensor(element::i64, {}, {static_cast<double>(c.k)});
            const auto outputs = run(topk, {data, kt});
            // The output length is min(k, 5), so 9 gives 5 and 0 gives 0.
            EXPECT_EQ(outputs[0].get_shape(), (Shape{2, std::min<size_t>(c.k, 5)}));
            EXPECT_EQ(outputs[1].get_element_type(), index_type);
            expect_near(values(outputs[0]), c.values, 0);
            EXPECT_EQ(values(outputs[1]), c.indices);
        }
    }
    // Integer data along axis 0.
    op::v11::TopK ints(param(element::i32, PartialShape{3, 2}), k, 0, "max", "value");
    // The columns of [[1, 9], [8, 2], [5, 7]] are [1, 8, 5] and [9, 2, 7]. The largest are 8 at
    // row 1 and 9 at row 0.
    const auto outputs = run(ints, {tensor(element::i32, {3, 2}, {1, 9, 8, 2, 5, 7}), tensor(element::i32, {}, {1})});
    EXPECT_EQ(values(outputs[0]), (std::vector<double>{8, 9}));
    EXPECT_EQ(values(outputs[1]), (std::vector<double>{1, 0}));
}

// v1 and v3 are index reductions: the reduction axis is the normalised axis, and k's element
// type is i64 for v1, any integer for v3.
TEST(OpTopK, EarlyVersionsAreIndexReductions) {
    const auto x = param(element::f32, PartialShape{2, 5, 3});
    const auto k = std::make_shared<op::v0::Constant>(element::i64, Shape{}, 2);
    const std::vector<std::shared_ptr<Node>> versions = {
        std::make_shared<op::v1::TopK>(x, k, -2, "max", "value"),
        std::make_shared<op::v3::TopK>(x, k, -2, "max", "value", element::i64)};
    for (const auto& node : versions) {
        // Both early versions must derive from IndexReduction, so the base's axis and index-type
        // accessors work on them.
        const auto reduction = std::dynamic_pointer_cast<op::util::IndexReduction>(node);
        ASSERT_TRUE(reduction) << node->get_type_info();
        // In rank 3, -2 normalises to 1, the dimension of 5, which k 2 shortens to 2.
        EXPECT_EQ(reduction->get_reduction_axis(), 1u);
        EXPECT_EQ(node->get_output_partial_shape(0), (PartialShape{2, 2, 3}));
        EXPECT_EQ(node->get_output_element_type(1), reduction->get_index_element_type());
        // A clone keeps the normalised axis.
        const auto clone = node->clone_with_new_inputs({x, k});
        EXPECT_EQ(clone->get_type_info(), node->get_type_info());
        EXPECT_EQ(std::dynamic_pointer_cast<op::util::IndexReduction>(clone)->get_reduction_axis(), 1u);
    }
    EXPECT_EQ(versions[0]->get_type_info().version_id, std::string("opset1"));
    EXPECT_EQ(versions[1]->get_type_info().version_id, std::string("opset3"));

    const auto k32 = std::make_shared<op::v0::Constant>(element::i32, Shape{}, 2);
    // v1 accepts only an i64 K, while v3 takes the same i32 K below.
    expect_validation_error([&] { op::v1::TopK(x, k32, 0, "max", "value"); },
                            "K input element type must be i64. Got: i32.");
    // Along axis 0 of length 2, k 2 leaves the shape [2, 5, 3] unchanged.
    EXPECT_EQ(op::v3::TopK(x, k32, 0, "min", "index").get_output_partial_shape(0), (PartialShape{2, 5, 3}));
    expect_validation_error([&] { op::v3::TopK(x, k, 3, "max", "value"); },
                            "Axis 3 out of the tensor rank range [-3, 2].");

    // An axis given before the rank is known stays as given until then.
    op::v3::TopK later(param(element::f32, PartialShape::dynamic()), k, -1, "max", "none");
    // With unknown rank, the provided axis -1 can't be normalised and is kept as given.
    EXPECT_EQ(later.get_provided_axis(), -1);
    later.set_argument(0, x);
    // Once the data has rank 3, validation turns -1 into 2, and k 2 shortens the last dimension
    // from 3 to 2.
    later.validate_and_infer_types();
    EXPECT_EQ(later.get_reduction_axis(), 2u);
    EXPECT_EQ(later.get_output_partial_shape(1), (PartialShape{2, 5, 2}));
}

TEST(OpNormalization, ValidationFailures) {
    const auto x = param(element::f32, PartialShape{2, 3, 4});
    // MVN's axes are checked against rank 3, from -3 to 2.
    expect_validation_error([&] { op::v6::MVN(x, axes({3}), true, 1e-5f, op::MVNEpsMode::INSIDE_SQRT); },
                            "Axis 3 out of the tensor rank range [-3, 2].");
    expect_validation_error([&] { op::v0::NormalizeL2(param(element::i32, {2}), axes({0}), 1e-5f, op::EpsMode::ADD); },
                            "Element type of data input must be floating-point. Got: i32.");
    const auto c3 = param(element::f32, PartialShape{3});
    // BatchNorm's channel is dimension 1 of the data, 3 here, and each per-channel input must have
    // that length.
    expect_validation_error([&] { op::v5::BatchNormInference(x, c3, c3, c3, param(element::f32, {4}), 1e-5); },
                            "Shape for variance [4] does not match the channel count 3.");
    expect_validation_error([&] { op::v5::BatchNormInference(x, c3, c3, c3, c3, -1); },
                            "Attribute 'epsilon' must be a floating-point value greater than or equal to zero.");
    expect_validation_error([&] { op::v5::BatchNormInference(param(element::f32, {3}), c3, c3, c3, c3, 0); },
                            "Input argument must have rank of at least 2");
    // The fourth input, the mean, is f16 while the rest are f32.
    expect_validation_error([&] { op::v5::BatchNormInference(x, c3, c3, param(element::f16, {3}), c3, 0); },
                            "Input element types do not match (mean is f16).");
    // The channel dimension merges from every input.
    const auto dynamic = param(element::f32, PartialShape{2, Dimension::dynamic(), 5});
    // The data's unknown channel takes 3 from the per-channel inputs.
    EXPECT_EQ(op::v5::BatchNormInference(dynamic, c3, c3, c3, c3, 0).get_output_partial_shape(0),
              (PartialShape{2, 3, 5}));
}

TEST(OpNormalization, EvaluatesMvnNormalizeL2AndBatchNorm) {
    // [2, 2] = [[1, 3], [2, 6]]
    const auto data = tensor(element::f32, {2, 2}, {1, 3, 2, 6});
    const auto x = param(element::f32, PartialShape{2, 2});
    const auto a = param(element::i64, PartialShape{1});
    // Rows: mean 2 and 4, variance 1 and 4.
    expect_near(values(run(op::v6::MVN(x, a, true, 0.0f, op::MVNEpsMode::INSIDE_SQRT), {data, axes_tensor({1})})[0]),
                {-1, 1, -1, 1}, 1e-6);
    // Epsilon outside the root is added to the standard deviation. Row 0 gives (3 - 2) / (1 + 1) =
    // 0.5 and row 1 gives (6 - 4) / (2 + 1) = 2 / 3.
    expect_near(values(run(op::v6::MVN(x, a, true, 1.0f, op::MVNEpsMode::OUTSIDE_SQRT), {data, axes_tensor({-1})})[0]),
                {-0.5, 0.5, -2.0 / 3, 2.0 / 3}, 1e-6);
    // Without variance normalisation only the column mean is removed. Columns [1, 2] and [3, 6]
    // have means 1.5 and 4.5, giving -0.5, 0.5 and -1.5, 1.5, read row by row.
    expect_near(values(run(op::v6::MVN(x, a, false, 1.0f, op::MVNEpsMode::INSIDE_SQRT), {data, axes_tensor({0})})[0]),
                {-0.5, -1.5, 0.5, 1.5}, 1e-6);
    // Columns: norms sqrt(5) and sqrt(45).
    expect_near(values(run(op::v0::NormalizeL2(x, a, 0.0f, op::EpsMode::ADD), {data, axes_tensor({0})})[0]),
                {1 / std::sqrt(5.0), 3 / std::sqrt(45.0), 2 / std::sqrt(5.0), 6 / std::sqrt(45.0)}, 1e-6);
    // With MAX, eps is compared with the sum of squares over both axes. 1 + 9 + 4 + 36 = 50 is
    // below 100, so every value is divided by sqrt(100) = 10.
    expect_near(values(run(op::v0::NormalizeL2(x, a, 100.0f, op::EpsMode::MAX), {data, axes_tensor({0, 1})})[0]),
                {0.1, 0.3, 0.2, 0.6}, 1e-6);
    // Per channel of [1, 2, 2]: gamma (2, 1), beta (0, 1), mean (1, 4), variance (4, 1), eps 0.
    const auto bn_x = param(element::f32, PartialShape{1, 2, 2});
    const auto c2 = param(element::f32, PartialShape{2});
    op::v5::BatchNormInference bn(bn_x, c2, c2, c2, c2, 0.0);
    // Channel 0 [1, 3] becomes (x - 1) / 2 * 2 + 0 = 0, 2. Channel 1 [2, 6] becomes (x - 4) / 1 *
    // 1 + 1 = -1, 3.
    const auto result = run(bn, {tensor(element::f32, {1, 2, 2}, {1, 3, 2, 6}), tensor(element::f32, {2}, {2, 1}),
                                 tensor(element::f32, {2}, {0, 1}), tensor(element::f32, {2}, {1, 4}),
                                 tensor(element::f32, {2}, {4, 1})});
    expect_near(values(result[0]), {0, 2, -1, 3}, 1e-6);
}

TEST(OpReduction, BoundsOfShapeComputations) {
    // Shape-like i64 values [[2, 3..5], [1..unbounded, 4]].
    const auto dims = param(element::i64, PartialShape{2, 2});
    // The int64 maximum serves as the unbounded upper and appears as the -1 upper in the expected
    // shapes.
    const int64_t top = std::numeric_limits<int64_t>::max();
    Tensor lower(element::i64, Shape{2, 2}), upper(element::i64, Shape{2, 2});
    const std::vector<int64_t> low = {2, 3, 1, 4}, high = {2, 5, top, 4};
    std::copy(low.begin(), low.end(), lower.data<int64_t>());
    std::copy(high.begin(), high.end(), upper.data<int64_t>());
    // The bounds are set on the Parameter's output tensor, so bound evaluation can read them
    // through the reductions.
    dims->get_output_tensor(0).set_lower_value(lower);
    dims->get_output_tensor(0).set_upper_value(upper);
    struct Case {
        std::shared_ptr<Node> node;
        PartialShape expected;  // the bounds read as a shape
    };
    // Each result combines the inputs' bounds. Product of row 0: 2 * 3..2 * 5 = 6..10; row 1: 4
    // upward. Sums: 5..7 and 5 upward. Max of column 1 over 3..5 and 4: 4..5. Min of column 0 over
    // 2 and 1..unbounded: 1..2.
    const std::vector<Case> cases = {
        {std::make_shared<op::v1::ReduceProd>(dims, axes({1})), PartialShape{Dimension(6, 10), Dimension(4, -1)}},
        {std::make_shared<op::v1::ReduceSum>(dims, axes({-1})), PartialShape{Dimension(5, 7), Dimension(5, -1)}},
        {std::make_shared<op::v1::ReduceMax>(dims, axes({0})), PartialShape{Dimension(2, -1), Dimension(4, 5)}},
        {std::make_shared<op::v1::ReduceMin>(dims, axes({0})), PartialShape{Dimension(1, 2), Dimension(3, 4)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.node->get_type_name());
        PartialShape shape;
        // The reduction's output is read back as a shape, with each element's lower and upper
        // bounds forming one Dimension.
        ASSERT_TRUE(qx::util::evaluate_as_partial_shape(c.node->output(0), shape));
        EXPECT_EQ(shape, c.expected);
    }
    // Axes known only at run time give no bounds.
    PartialShape shape;
    // Without constant axes no bounds are computed, and the call reports failure.
    EXPECT_FALSE(qx::util::evaluate_as_partial_shape(
        std::make_shared<op::v1::ReduceProd>(dims, param(element::i64, PartialShape{1}))->output(0), shape));
}
