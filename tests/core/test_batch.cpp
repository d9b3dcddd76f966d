/*
 * Checks get_batch and set_batch on small models whose outputs are their parameters. When a
 * parameter's layout names N, get_batch reads the batch from that axis; otherwise it reads axis 0
 * of each input with static non-zero rank. It throws when no input has a batch, when the batches
 * disagree, or when a named axis cannot be found. The set_batch cases check that inputs without a
 * batch axis keep their shapes, that output shapes follow the change, and that a set_batch that
 * throws leaves the model unchanged.
 */
#include <gtest/gtest.h>

#include "error_checks.hpp"
#include "graph_test_ops.hpp"
#include "quorvix/core/batch.hpp"
#include "quorvix/core/model.hpp"

using namespace qx;
using qx::test::expect_error;
using op::v0::Parameter;

namespace {

// Each parameter feeds an output of the same index, so output i reports parameter i's shape after
// a reshape.
std::shared_ptr<Model> model_over(const ParameterVector& parameters) {
    OutputVector outputs;
    for (const auto& parameter : parameters)
        outputs.push_back(parameter->output(0));
    return std::make_shared<Model>(outputs, parameters);
}


}  // namespace

TEST(Batch, LayoutNamesTheAxisElseAxisZero) {
    struct Case {
        std::vector<PartialShape> shapes;
        std::vector<std::string> layouts;
        Dimension batch;
    };
    // Worked cases: "CNH" on {3,4,5} picks axis 1, giving 4, and "...N" on {3,5,4} picks the last
    // axis, giving 4. In the two-input case, {7,3}'s 7 is ignored because "CN" on {3,4} names a
    // batch. In the layout-free case, [2,8] and 4 merge to 4, while the scalar and the
    // dynamic-rank input add nothing.
    const std::vector<Case> cases{
        {{{4, 3}}, {""}, 4},
        {{{3, 4, 5}}, {"CNH"}, 4},
        {{{3, 5, 4}}, {"...N"}, 4},
        // The layout decides for every input once one names a batch.
        {{{7, 3}, {3, 4}}, {"", "CN"}, 4},
        // Without layouts every input of static non-zero rank contributes its axis 0.
        {{{Dimension(2, 8), 3}, {4, 1}, {}, PartialShape::dynamic()}, {"", "", "", ""}, 4},
        {{{-1, 3}}, {""}, Dimension::dynamic()},
    };
    for (const auto& c : cases) {
        ParameterVector parameters;
        for (size_t i = 0; i < c.shapes.size(); ++i) {
            parameters.push_back(test::parameter(c.shapes[i]));
            parameters.back()->set_layout(c.layouts[i]);
        }
        // The first shape is streamed so a failing case can be told apart.
        EXPECT_EQ(get_batch(model_over(parameters)), c.batch) << c.shapes[0];
    }
}

TEST(Batch, RefusesModelsWithoutOneBatch) {
    // A scalar has no axis 0, so no input supplies a batch.
    expect_error([] { get_batch(model_over({test::parameter({})})); },
                 "The model has no input with a batch dimension.");
    // Axis 0 gives 2 for one input and 3 for the other.
    expect_error([] { get_batch(model_over({test::parameter({2}), test::parameter({3})})); },
                 "does not match the batch of the other inputs");
    auto dynamic_rank = test::parameter(PartialShape::dynamic());
    dynamic_rank->set_layout("N...");
    // "N..." cannot place N when the rank itself is unknown.
    expect_error([&] { get_batch(model_over({dynamic_rank})); }, "dynamic rank");
    auto short_shape = test::parameter({2});
    short_shape->set_layout("CN");
    // "CN" names axis 1, but shape {2} has only axis 0.
    expect_error([&] { get_batch(model_over({short_shape})); }, "lies outside its shape");
}

// The layout "HN" puts mask's batch at axis 1, so {8,1} becomes {8,6}, and the layout-less {5,5}
// input is untouched.
TEST(Batch, SetBatchReshapesEveryBatchAxis) {
    auto image = test::parameter({1, 3, 8});
    image->set_layout("NCH");
    auto mask = test::parameter({8, 1});
    mask->set_layout("HN");
    auto other = test::parameter({5, 5});
    auto model = model_over({image, mask, other});

    set_batch(model, 6);
    EXPECT_EQ(image->get_partial_shape(), PartialShape({6, 3, 8}));
    EXPECT_EQ(mask->get_partial_shape(), PartialShape({8, 6}));
    EXPECT_EQ(other->get_partial_shape(), PartialShape({5, 5}));
    // Output 1 is fed by mask, so the new shape reaches the model's outputs too.
    EXPECT_EQ(model->get_output_partial_shape(1), PartialShape({8, 6}));
    EXPECT_EQ(get_batch(model), Dimension(6));

    set_batch(model, Dimension::dynamic());
    EXPECT_EQ(get_batch(model), Dimension::dynamic());
}

// set_batch throws here because of the node after x; the checks that follow require x and the
// output to still read {2,3}.
TEST(Batch, FailedSetBatchLeavesTheModel) {
    auto x = test::parameter({2, 3});
    auto limit = std::make_shared<test::Limit>(x, 4);
    auto model = std::make_shared<Model>(OutputVector{limit->output(0)}, ParameterVector{x});
    EXPECT_THROW(set_batch(model, 9), Exception);
    EXPECT_EQ(x->get_partial_shape(), PartialShape({2, 3}));
    EXPECT_EQ(model->get_output_partial_shape(0), PartialShape({2, 3}));
}
