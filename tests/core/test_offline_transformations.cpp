// The core helpers the offline transformations share: runtime-information copies, folding a
// sub-graph, single values of constants. The pipelines themselves are checked from Python,
// against onnxruntime and numpy.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "error_checks.hpp"
#include "graph_test_ops.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/exp.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/shape_of.hpp"
#include "quorvix/pass/constant_folding.hpp"

using namespace qx;

namespace {

// Builds an f32 Constant. The cases below pass one value for a larger shape, such as {2,2} with
// {3}, and expect it read back as the constant's single value.
std::shared_ptr<op::v0::Constant> f32(const Shape& shape, const std::vector<float>& values) {
    return std::make_shared<op::v0::Constant>(element::f32, shape, values);
}

}  // namespace

TEST(OfflineHelpers, CopyRuntimeInfoMergesSourcesAndSharesValues) {
    auto a = f32({}, {1}), b = f32({}, {2}), x = f32({}, {3}), y = f32({}, {4});
    a->get_rt_info() = {{"k", std::string("a")}, {"shared", std::vector<int64_t>{1}}};
    b->get_rt_info() = {{"k", std::string("b")}};
    y->get_rt_info() = {{"own", true}};
    // Sources a then b are merged into each target: b's "k" overwrites a's, "shared" comes only
    // from a, and y keeps its own "own" entry.
    copy_runtime_info(NodeVector{a, b}, NodeVector{x, y});
    for (const auto& target : {x, y}) {
        EXPECT_EQ(target->get_rt_info().at("k").as<std::string>(), "b");  // the last source wins
        EXPECT_EQ(target->get_rt_info().count("shared"), 1u);
    }
    EXPECT_EQ(y->get_rt_info().count("own"), 1u);
    // Held values are shared with the source, not copied.
    a->get_rt_info().at("shared").as<std::vector<int64_t>>().push_back(2);
    // a's vector held {1}; after push_back(2) through a, x reports size 2, which holds only
    // because x refers to the same held object.
    EXPECT_EQ(x->get_rt_info().at("shared").as<std::vector<int64_t>>().size(), 2u);
}

TEST(OfflineHelpers, ConstantfoldSubgraphFoldsWhatFoldingWouldAndLeavesTheGraph) {
    auto c = f32({2}, {0, 1});
    auto exp = std::make_shared<op::v0::Exp>(c);
    auto scaled = std::make_shared<op::v1::Multiply>(exp, f32({}, {2}));
    // Folds Exp then Multiply over constants: exp({0,1}) * 2 gives {2, 2e}.
    auto folded = util::constantfold_subgraph(scaled);
    ASSERT_TRUE(folded);
    EXPECT_EQ(folded->cast_vector<float>(), (std::vector<float>{2.0f, 2.0f * std::exp(1.0f)}));
    EXPECT_EQ(scaled->get_input_node_shared_ptr(0), exp);  // nothing replaced
    EXPECT_EQ(util::constantfold_subgraph(c), c);

    auto p = test::parameter({2, 3});
    // ShapeOf of a static-shape Parameter folds to {2,3} even though the Parameter's data is
    // unknown.
    EXPECT_EQ(util::constantfold_subgraph(std::make_shared<op::v3::ShapeOf>(p))->cast_vector<int64_t>(),
              (std::vector<int64_t>{2, 3}));
    // An Add that needs the Parameter's values cannot fold, so the result is null.
    EXPECT_FALSE(util::constantfold_subgraph(std::make_shared<op::v1::Add>(p, f32({}, {1}))));
    auto kept = std::make_shared<op::v0::Exp>(c);
    pass::disable_constant_folding(kept);
    // Disabling folding on an inner node also blocks folding of the Exp that consumes it.
    EXPECT_FALSE(util::constantfold_subgraph(std::make_shared<op::v0::Exp>(kept)));
}

TEST(OfflineHelpers, GetSingleValue) {
    const double huge = 1e300, nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::shared_ptr<op::v0::Constant> constant;
        bool check_range;
        bool read;
        float value;
    };
    // An i8 constant built from one int32 -4 fills all three elements. Two distinct values or zero
    // elements are refused. 1e300 is refused under check_range and becomes +inf without it.
    const std::vector<Case> cases = {
        {f32({2, 2}, {3}), true, true, 3.0f},
        {std::make_shared<op::v0::Constant>(element::i8, Shape{3}, std::vector<int32_t>{-4}), true, true, -4.0f},
        {f32({2}, {1, 2}), true, false, -1.0f},
        {f32({0}, {}), true, false, -1.0f},
        {std::make_shared<op::v0::Constant>(element::f64, Shape{}, std::vector<double>{huge}), true, false, -1.0f},
        {std::make_shared<op::v0::Constant>(element::f64, Shape{}, std::vector<double>{huge}), false, true,
         std::numeric_limits<float>::infinity()},
    };
    for (const auto& c : cases) {
        // Reset to -1 for each case so that a failed read is seen to leave the output untouched.
        float value = -1.0f;
        EXPECT_EQ(op::util::get_single_value(c.constant, value, c.check_range), c.read);
        EXPECT_EQ(value, c.value);
    }
    float value = -1.0f;
    // Both elements are NaN, which never compare equal, yet the pair is still read as one value;
    // this call uses the default check_range.
    EXPECT_TRUE(op::util::get_single_value(
        std::make_shared<op::v0::Constant>(element::f64, Shape{2}, std::vector<double>{nan, nan}), value));
    EXPECT_TRUE(std::isnan(value));
}
