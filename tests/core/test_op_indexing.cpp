// Gathers, scatters, NonZero, OneHot, CumSum, DepthToSpace/SpaceToDepth, ReverseSequence, Unique
// and Einsum: shape inference over dynamic dimensions, refused attributes and indices, and the IR
// round trip. Their numbers are checked against numpy and onnxruntime in the Python suite.
#include <gtest/gtest.h>


#include "error_checks.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/cum_sum.hpp"
#include "quorvix/op/depth_to_space.hpp"
#include "quorvix/op/einsum.hpp"
#include "quorvix/op/gather_elements.hpp"
#include "quorvix/op/gather_nd.hpp"
#include "quorvix/op/non_zero.hpp"
#include "quorvix/op/one_hot.hpp"
#include "quorvix/op/reverse_sequence.hpp"
#include "quorvix/op/scatter_elements_update.hpp"
#include "quorvix/op/scatter_nd_update.hpp"
#include "quorvix/op/unique.hpp"
#include "window_op_helpers.hpp"

using namespace qx;
using qx::test::param;

namespace {

// Wraps values in an i64 constant of the given shape, so the indices, axes and depths built with
// it are known at construction.
std::shared_ptr<op::v0::Constant> i64s(const Shape& shape, const std::vector<int64_t>& values) {
    return op::v0::Constant::create(element::i64, shape, values);
}

// Same for f32, used for updates and for the on and off values of OneHot.
std::shared_ptr<op::v0::Constant> f32s(const Shape& shape, const std::vector<float>& values) {
    return op::v0::Constant::create(element::f32, shape, values);
}

const auto f32 = element::f32;
const Dimension any = Dimension::dynamic();

// make defers construction so each node is built inside the loop, under its own case's trace.
struct ShapeCase {
    std::string name;
    std::function<std::shared_ptr<Node>()> make;
    PartialShape expected;
};

// GatherElements gives the indices shape {5, 2}. With batch_dims 2, GatherND v8 keeps the batch
// {2, 3}, uses the indices' last dimension 1 to consume the data axis of length 4, and appends the
// rest: {2, 3, 7, 5}. v5 multiplies the batch into 6 instead. An unknown last indices dimension
// leaves even the rank unknown. NonZero of {2, 3} gives 2 rows and 0..6 positions.
TEST(IndexingOperations, InferShapesOverDynamicDimensions) {
    // DepthToSpace with block 2 divides 8 channels by 4 and doubles width 3 to 6, while an unknown
    // height stays unknown; SpaceToDepth turns 3 channels into 12 and halves 4 and 6. Unique of 6
    // elements yields 1..6 values, or 1..3 slices along the last axis. In the implicit Einsum the
    // ellipsis parts {7, 1} and {6} broadcast to {7, 6}, j is summed, and i and k follow.
    const std::vector<ShapeCase> cases = {
        {"GatherElements", [] { return std::make_shared<op::v6::GatherElements>(param(f32, {3, any}), param(element::i32, {5, 2}), 0); },
         PartialShape{5, 2}},
        {"GatherND batch kept",
         [] { return std::make_shared<op::v8::GatherND>(param(f32, {2, 3, 4, 5}), param(element::i64, {2, 3, 7, 1}), 2); },
         PartialShape{2, 3, 7, 5}},
        {"GatherND batch merged",
         [] { return std::make_shared<op::v5::GatherND>(param(f32, {2, 3, 4, 5}), param(element::i64, {2, 3, 7, 1}), 2); },
         PartialShape{6, 7, 5}},
        {"GatherND dynamic tuple", [] { return std::make_shared<op::v8::GatherND>(param(f32, {2, 3}), param(element::i64, {4, any})); },
         PartialShape::dynamic()},
        {"ScatterNDUpdate", [] {
             // ScatterNDUpdate's output keeps the data shape, unknown first dimension included.
             return std::make_shared<op::v15::ScatterNDUpdate>(param(f32, {any, 4}), param(element::i64, {3, 1}),
                                                               param(f32, {3, 4}), "max");
         },
         PartialShape{any, 4}},
        {"NonZero", [] { return std::make_shared<op::v3::NonZero>(param(f32, {2, 3}), element::i32); },
         PartialShape{2, Dimension(0, 6)}},
        {"NonZero of a scalar", [] { return std::make_shared<op::v3::NonZero>(param(f32, {})); }, PartialShape{1, Dimension(0, 1)}},
        {"OneHot", [] {
             // Axis 1 puts the depth 5 there, so {any, 3} becomes {any, 5, 3}; in the next case
             // the depth is a parameter, so the added last dimension is unknown.
             return std::make_shared<op::v1::OneHot>(param(element::i64, {any, 3}), i64s({}, {5}), f32s({}, {1}),
                                                     f32s({}, {0}), 1);
         },
         PartialShape{any, 5, 3}},
        {"OneHot unknown depth", [] {
             return std::make_shared<op::v16::OneHot>(param(element::i64, {2}), param(element::i64, {}), f32s({}, {1}),
                                                      f32s({}, {0}), -1, "normalize");
         },
         PartialShape{2, any}},
        {"DepthToSpace", [] { return std::make_shared<op::v0::DepthToSpace>(param(f32, {1, 8, any, 3}), "depth_first", 2); },
         PartialShape{1, 2, any, 6}},
        {"SpaceToDepth", [] { return std::make_shared<op::v0::SpaceToDepth>(param(f32, {1, 3, 4, 6}), "blocks_first", 2); },
         PartialShape{1, 12, 2, 3}},
        {"Unique", [] { return std::make_shared<op::v10::Unique>(param(f32, {2, 3})); }, PartialShape{Dimension(1, 6)}},
        {"Unique by axis", [] { return std::make_shared<op::v10::Unique>(param(f32, {2, 3}), i64s({}, {-1})); },
         PartialShape{2, Dimension(1, 3)}},
        {"Einsum batched product",
         [] { return std::make_shared<op::v7::Einsum>(OutputVector{param(f32, {any, 2, 3}), param(f32, {4, 3, 5})}, "bij,bjk->bik"); },
         PartialShape{4, 2, 5}},
        {"Einsum implicit output with ellipsis",
         [] { return std::make_shared<op::v7::Einsum>(OutputVector{param(f32, {7, 1, 2, 3}), param(f32, {6, 3, 4})}, "...ij,...jk"); },
         PartialShape{7, 6, 2, 4}},
        {"Einsum ellipsis of unknown rank",
         [] { return std::make_shared<op::v7::Einsum>(OutputVector{param(f32, PartialShape::dynamic())}, "...ii->...i"); },
         PartialShape::dynamic()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.make()->get_output_partial_shape(0), c.expected);
    }
}

// Einsum equations are refused for a label missing from the inputs, a non-letter, a malformed
// ellipsis, more terms than inputs, and j given lengths 3 and 4. GatherElements data {3, 2}
// against indices {2, 3} fails on the non-axis dimension 1; GatherND index tuples of length 3
// exceed data rank 2; DepthToSpace needs 6 channels divisible by 2 * 2.
TEST(IndexingOperations, RefuseBadAttributesAndShapes) {
    using test::expect_error;
    expect_error([] { std::make_shared<op::v7::Einsum>(OutputVector{param(f32, {2, 2})}, "i j->k"); }, "not in any input");
    expect_error([] { std::make_shared<op::v7::Einsum>(OutputVector{param(f32, {2, 2})}, "i1->i"); }, "is not a letter");
    expect_error([] { std::make_shared<op::v7::Einsum>(OutputVector{param(f32, {2, 2})}, "i..j->i"); }, "'...'");
    expect_error([] { std::make_shared<op::v7::Einsum>(OutputVector{param(f32, {2, 2})}, "ij,jk->ik"); }, "2 input terms for 1 inputs");
    expect_error([] { std::make_shared<op::v7::Einsum>(OutputVector{param(f32, {2, 3}), param(f32, {4, 5})}, "ij,jk"); },
                 "have different lengths");
    expect_error([] { std::make_shared<op::v12::ScatterElementsUpdate>(param(f32, {3}), param(element::i64, {2}), param(f32, {2}), i64s({}, {0}), "sub"); },
                 "Unknown reduction 'sub'");
    expect_error([] { std::make_shared<op::v6::GatherElements>(param(f32, {3, 2}), param(element::i64, {2, 3}), 0); },
                 "Dimension 1 of indices");
    expect_error([] { std::make_shared<op::v6::GatherElements>(param(f32, {3, 2}), param(f32, {2, 2}), 0); },
                 "integer element type");
    expect_error([] { std::make_shared<op::v8::GatherND>(param(f32, {3, 2}), param(element::i64, {2, 3})); },
                 "must be in [1, 2]");
    expect_error([] { std::make_shared<op::v0::DepthToSpace>(param(f32, {1, 6, 2, 2}), "blocks_first", 2); },
                 "divisible by block_size");
    expect_error([] { std::make_shared<op::v0::DepthToSpace>(param(f32, {1, 8, 2, 2}), "sideways", 2); },
                 "'blocks_first' or 'depth_first'");
    expect_error([] { std::make_shared<op::v16::OneHot>(param(element::i64, {2}), i64s({}, {-1}), f32s({}, {1}), f32s({}, {0}), 0, "normalize"); },
                 "Depth must not be negative");
}

// Indices outside their axis fail the evaluation with the node named; nothing is read or written
// outside a tensor.
TEST(IndexingOperations, IndicesOutOfRangeFailTheEvaluation) {
    // A 2x3 input, so axis 0 allows indices in [-2, 2) and axis 1 in [-3, 3).
    const auto data = test::tensor(f32, {2, 3}, {1, 2, 3, 4, 5, 6});
    const auto bad = [](const Shape& shape, const std::vector<double>& values) {
        return test::tensor(element::i64, shape, values);
    };
    struct Case {
        std::shared_ptr<Node> node;
        TensorVector inputs;
        std::string text;
    };
    // Each case pairs a node, its runtime inputs and text the error must contain. The GatherND
    // tuple (1, 3) is valid on axis 0 but not on axis 1. ReverseSequence takes batch axis 0 and
    // sequence axis 1, so lengths up to 3 inclusive pass and 4 is refused.
    const std::vector<Case> cases = {
        {std::make_shared<op::v6::GatherElements>(param(f32, {2, 3}), param(element::i64, {1, 3}), 0), {data, bad({1, 3}, {0, 2, 1})}, "Index 2 is out of range [-2, 2) of axis 0"},
        {std::make_shared<op::v6::GatherElements>(param(f32, {2, 3}), param(element::i64, {1, 1}), 1), {data, bad({1, 1}, {-4})}, "Index -4 is out of range [-3, 3)"},
        {std::make_shared<op::v8::GatherND>(param(f32, {2, 3}), param(element::i64, {1, 2})), {data, bad({1, 2}, {1, 3})}, "out of range [-3, 3) of axis 1"},
        {std::make_shared<op::v15::ScatterNDUpdate>(param(f32, {2, 3}), param(element::i64, {1, 1}), param(f32, {1, 3}), "sum"),
         {data, bad({1, 1}, {5}), test::tensor(f32, {1, 3}, {1, 1, 1})}, "Index 5 is out of range"},
        {std::make_shared<op::v12::ScatterElementsUpdate>(param(f32, {2, 3}), param(element::i64, {1, 1}), param(f32, {1, 1}), i64s({}, {1})),
         {data, bad({1, 1}, {3}), test::tensor(f32, {1, 1}, {9}), bad({}, {1})}, "Index 3 is out of range"},
        {std::make_shared<op::v0::ReverseSequence>(param(f32, {2, 3}), param(element::i64, {2}), 0, 1),
         {data, bad({2}, {1, 4})}, "Sequence length 4 is out of range [0, 3]"},
    };
    for (const auto& c : cases) {
        // The friendly name must appear in the message, which is how the failing node is
        // identified.
        c.node->set_friendly_name("picky");
        SCOPED_TRACE(c.text);
        TensorVector inputs = c.inputs;
        // error_message gives the text of the error the run raises, so both substrings can be
        // searched in it.
        const std::string message = test::error_message([&] { test::run(*c.node, inputs); });
        EXPECT_NE(message.find(c.text), std::string::npos) << message;
        EXPECT_NE(message.find("picky"), std::string::npos) << message;
    }
}

// Data [1, 2, 3, 4], indices [1, 1, -1] with -1 meaning position 3, updates [10, 20, 5]; positions
// 0 and 2 stay untouched. At position 1 two updates meet: sum with the initial value gives 2 + 10
// + 20 = 32, without it 30; prod gives 2 * 10 * 20 = 400; mean gives 32/3 with it and 15 without;
// none keeps the later 20. Position 3 gets 4 + 5 = 9, 4 * 5 = 20, or a mean of 4.5.
TEST(IndexingOperations, ScatterReductionsCombineRepeatedIndicesInOrder) {
    const auto data = test::tensor(f32, {4}, {1, 2, 3, 4});
    const auto indices = test::tensor(element::i64, {3}, {1, 1, -1});
    const auto updates = test::tensor(f32, {3}, {10, 20, 5});
    struct Case {
        std::string reduction;
        bool use_init_val;
        std::vector<double> expected;
    };
    const std::vector<Case> cases = {
        {"none", true, {1, 20, 3, 5}},        {"sum", true, {1, 32, 3, 9}},   {"sum", false, {1, 30, 3, 5}},
        {"prod", true, {1, 400, 3, 20}},      {"min", false, {1, 10, 3, 5}},  {"max", true, {1, 20, 3, 5}},
        {"mean", true, {1, 32.0 / 3, 3, 4.5}}, {"mean", false, {1, 15, 3, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reduction + (c.use_init_val ? "" : " without the initial value"));
        const op::v12::ScatterElementsUpdate node(param(f32, {4}), param(element::i64, {3}), param(f32, {3}), i64s({}, {0}),
                                                  c.reduction, c.use_init_val);
        // The axis also comes as the fourth runtime tensor, 0, matching the constant.
        const auto out = test::run(node, {data, indices, updates, test::tensor(element::i64, {}, {0})});
        const auto got = test::values(out[0]);
        ASSERT_EQ(got.size(), c.expected.size());
        // Compared within 1e-5 because 32/3 is not exact in f32.
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.expected[i], 1e-5);
    }
}

// Each operation comes back from the IR files with its type, version and attributes, and
// computes the same numbers.
TEST(IndexingOperations, RoundTripThroughIRFiles) {
    // One f32 input of {2, 4, 2, 2}, 32 elements, shared by every node; all other inputs are
    // constants.
    const auto x = param(f32, {2, 4, 2, 2});
    // OneHot indices 0, -1 and 7 with depth 4 include values outside [0, 4), under v1 and under
    // v16 with normalize. ScatterElementsUpdate appears as v3 and as v12 with mean and no initial
    // value.
    const std::vector<std::shared_ptr<Node>> nodes = {
        std::make_shared<op::v6::GatherElements>(x, i64s({1, 1, 1, 1}, {3}), 1),
        std::make_shared<op::v5::GatherND>(x, i64s({2, 1, 1}, {1, 0}), 1),
        std::make_shared<op::v8::GatherND>(x, i64s({2, 1, 1}, {1, 0}), 1),
        std::make_shared<op::v3::ScatterElementsUpdate>(x, i64s({1, 1, 1, 1}, {2}), f32s({1, 1, 1, 1}, {7}), i64s({}, {1})),
        std::make_shared<op::v12::ScatterElementsUpdate>(x, i64s({1, 1, 1, 1}, {2}), f32s({1, 1, 1, 1}, {7}), i64s({}, {1}),
                                                         "mean", false),
        std::make_shared<op::v3::ScatterNDUpdate>(x, i64s({1, 1}, {1}), f32s({1, 4, 2, 2}, std::vector<float>(16, 2))),
        std::make_shared<op::v15::ScatterNDUpdate>(x, i64s({1, 1}, {1}), f32s({1, 4, 2, 2}, std::vector<float>(16, 2)), "sub"),
        std::make_shared<op::v3::NonZero>(x, element::i32),
        std::make_shared<op::v16::OneHot>(i64s({3}, {0, -1, 7}), i64s({}, {4}), f32s({}, {1}), f32s({}, {0}), 0, "normalize"),
        std::make_shared<op::v1::OneHot>(i64s({3}, {0, -1, 7}), i64s({}, {4}), f32s({}, {1}), f32s({}, {0}), -1),
        std::make_shared<op::v0::CumSum>(x, i64s({}, {-1}), true, true),
        std::make_shared<op::v0::DepthToSpace>(x, "depth_first", 2),
        std::make_shared<op::v0::SpaceToDepth>(x, "blocks_first", 2),
        std::make_shared<op::v0::ReverseSequence>(x, i64s({4}, {1, 2, 0, 2}), 1, 2),
        std::make_shared<op::v10::Unique>(x, i64s({}, {1}), false, element::i32, element::i64),
        std::make_shared<op::v7::Einsum>(OutputVector{x, x}, "abij,abjk->bik"),
    };
    // Values (i * 7) % 5 repeat 0, 2, 4, 1, 3, so the input has zeros for NonZero and repeats for
    // Unique.
    std::vector<double> values(16 * 2);
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = static_cast<double>((i * 7) % 5);
    const auto input = test::tensor(f32, x->get_shape(), values);
    for (const auto& node : nodes) {
        // The trace holds name and version, since several ops appear in two versions.
        SCOPED_TRACE(std::string(node->get_type_info().name) + " " + node->get_type_info().version_id);
        // x is the sole parameter; the constants travel inside the model.
        Model model(node->outputs(), ParameterVector{x});
        const auto restored = test::round_trip(model);
        std::shared_ptr<Node> copy;
        for (const auto& n : restored->get_ordered_ops())
            if (n->get_type_info() == node->get_type_info())
                copy = n;
        ASSERT_TRUE(copy);
        EXPECT_EQ(test::attribute_values(*copy), test::attribute_values(*node));
        TensorVector before, after;
        // Both models run on the same input, and output counts, shapes and values must match
        // exactly; shapes too, since NonZero and Unique outputs depend on the data.
        model.evaluate(before, {input});
        restored->evaluate(after, {input});
        ASSERT_EQ(before.size(), after.size());
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(before[i].get_shape(), after[i].get_shape());
            EXPECT_EQ(test::values(before[i]), test::values(after[i]));
        }
    }
}

}  // namespace
