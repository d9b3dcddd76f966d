// Channel pruning: masks and their chains, mask initialisation, and the cases of propagation and
// shrinking that Python cannot reach cleanly. Whole models are checked from Python against torch.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "graph_test_ops.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/offline/pruning.hpp"
#include "quorvix/offline/pruning_mask.hpp"
#include "quorvix/offline/pruning_reshape.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/convolution.hpp"
#include "quorvix/op/group_conv.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/op/relu.hpp"
#include "quorvix/op/reshape.hpp"
#include "quorvix/op/result.hpp"
#include "quorvix/op/transpose.hpp"
#include "quorvix/op/unsqueeze.hpp"
#include "quorvix/pass/manager.hpp"

using namespace qx;
using Sets = std::vector<std::set<uint64_t>>;

namespace {

// Replaces the new Mask's dimension sets with the given ones through its Sets base, so a mask can
// be written as a literal; the dimension count comes from sets, so an empty list gives a Mask with
// no dimensions.
Mask::Ptr mask_of(const Sets& sets) {
    auto mask = std::make_shared<Mask>(sets.size());
    static_cast<Sets&>(*mask) = sets;
    return mask;
}

// Copies a mask's sets for comparison; a null mask, as read_mask_attribute gives where the checks
// below expect no mask, compares equal to Sets{} instead of being dereferenced.
Sets sets(const Mask::Ptr& mask) {
    return mask ? static_cast<const Sets&>(*mask) : Sets{};
}

// a follows b on every dimension; b follows a. Counts the calls of a's callback.
void link_copies(const Mask::Ptr& a, const Mask::Ptr& b, int* calls) {
    // The callbacks capture weak pointers, so neither holds its partner alive; a partner that goes
    // out of scope is really destroyed, which ChainSkipsPartnersThatWereDropped depends on.
    std::weak_ptr<Mask> wa = a, wb = b;
    // a's callback is attached for b and copies from b into a, counting each call; b's callback is
    // attached for a and copies the other way without counting.
    a->attach_callback([wb, calls](Mask::Ptr own) { ++*calls; own->copy_from_head(wb.lock().get()); return true; }, b);
    b->attach_callback([wa](Mask::Ptr own) { own->copy_from_head(wa.lock().get()); return true; }, a);
}

std::shared_ptr<op::v0::Constant> f32(const Shape& shape, const std::vector<float>& values) {
    return std::make_shared<op::v0::Constant>(element::f32, shape, values);
}

// A fresh Manager per call, so exactly the one pass given runs on the model, with no other pass
// registered.
void run_pass(const std::shared_ptr<pass::PassBase>& p, const std::shared_ptr<Model>& model) {
    pass::Manager manager;
    manager.register_pass_instance(p);
    manager.run_passes(model);
}

}  // namespace

TEST(PruningMask, ChainPropagatesUntilNothingChanges) {
    // a starts empty and b has index 3 on dimension 1; running the chain from b must turn a into a
    // copy of b.
    auto a = mask_of({{}, {}}), b = mask_of({{}, {3}});
    int calls = 0;
    link_copies(a, b, &calls);
    EXPECT_TRUE(a->run_callback_chain(b));
    EXPECT_EQ(sets(a), (Sets{{}, {3}}));
    // The count is taken after the first run: the second run may invoke a's callback only once,
    // because the copy changes nothing and so nothing is passed on.
    const int after_first = calls;
    EXPECT_TRUE(a->run_callback_chain(b));  // nothing changed, nothing forced: stops at once
    EXPECT_EQ(calls, after_first + 1);
    // mask_of({{}}) was never linked to a, and starting a's chain from it throws std::out_of_range
    // rather than doing nothing.
    EXPECT_THROW(a->run_callback_chain(mask_of({{}})), std::out_of_range);
}

TEST(PruningMask, ChainSkipsPartnersThatWereDropped) {
    auto a = mask_of({{1}});
    int calls = 0;
    {
        // dropped and a are linked inside this block only; once dropped is destroyed at the brace,
        // a keeps a callback keyed by it whose weak pointer can no longer be locked.
        auto dropped = mask_of({{}});
        link_copies(dropped, a, &calls);
    }  // a still lists the dropped mask as a dependency
    auto b = mask_of({{2}});
    link_copies(a, b, &calls);
    // The chain from b still completes and a ends as a copy of b, {{2}}: the entry for the
    // destroyed mask neither throws nor alters a.
    EXPECT_TRUE(a->run_callback_chain(b));
    EXPECT_EQ(sets(a), (Sets{{2}}));
}

TEST(PruningMask, SetOperationsAlignFromTheTail) {
    // four has four dimensions and two has two, so two's dimensions line up with four's last two,
    // dimensions 2 and 3.
    const auto four = mask_of({{1}, {2}, {1, 2}, {5}}), two = mask_of({{2, 3}, {5, 6}});
    // Intersection: {1, 2} with {2, 3} gives {2}, {5} with {5, 6} gives {5}; four's first two
    // dimensions, which have no partner, come out empty rather than kept.
    EXPECT_EQ(sets(four->intersect_tail(two.get())), (Sets{{}, {}, {2}, {5}}));
    // The union takes the larger rank, four: the aligned pairs give {1, 2, 3} and {5, 6}, while
    // the dimensions only four has are emptied, not copied.
    EXPECT_EQ(sets(two->unite_tail(four.get())), (Sets{{}, {}, {1, 2, 3}, {5, 6}}));
    // A default Mask has no dimensions, so every dimension of the result lies in one operand only
    // and all come out empty.
    EXPECT_EQ(sets(Mask().unite_tail(two.get())), (Sets{{}, {}}));

    Mask sliced;
    // Dimension 1 keeps the indices in [4, 8), shifted down by 4, so 4 becomes 0 and 7 becomes 3
    // while 2 and 9 fall outside; dimension 0 is copied as it is.
    sliced.copy_sliced_from(mask_of({{0}, {2, 4, 7, 9}}).get(), 1, 4, 8);
    EXPECT_EQ(static_cast<const Sets&>(sliced), (Sets{{0}, {0, 3}}));
    // A three-dimension target with a two-dimension source throws std::out_of_range instead of
    // copying part of a mask.
    auto wide = mask_of({{}, {}, {}});
    EXPECT_THROW(wide->copy_sliced_from(two.get(), 0, 0, 1), std::out_of_range);
}

TEST(PruningMask, ShapeHelpersRangeCheck) {
    // Ones are put in front to reach the rank, so [8, 1, 1] at rank 4 becomes [1, 8, 1, 1]; a rank
    // lower than the shape's own throws std::length_error.
    EXPECT_EQ(broadcast_shape_to_rank({8, 1, 1}, 4), (Shape{1, 8, 1, 1}));
    EXPECT_THROW(broadcast_shape_to_rank({8, 1, 1}, 2), std::length_error);
    // The named axis is set to 1 and the others are kept; axis 2 is past the end of a rank-2 shape
    // and throws std::out_of_range.
    EXPECT_EQ(shape_with_unit_dim({4, 3}, 0), (Shape{1, 3}));
    EXPECT_THROW(shape_with_unit_dim({4, 3}, 2), std::out_of_range);
    // An empty shape yields the four axes 0 to 3, while a rank-2 shape yields only its own two
    // axes.
    EXPECT_EQ(all_axes_of(Shape{}), (AxisSet{0, 1, 2, 3}));
    EXPECT_EQ(all_axes_of(Shape{2, 2}), (AxisSet{0, 1}));
}

TEST(PruningInit, ConvolutionWeightsMarkAllZeroOutputChannels) {
    // The NaN keeps channel 2 out of the mask even though its other two weights are zero, while
    // the -0.0 in channel 1 counts as a zero.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Channels 1 and 3 are zero (one of them with -0.0); channel 2 holds a NaN.
    auto weights = f32({4, 3, 1, 1}, {1, 2, 3, 0, -0.0f, 0, nan, 0, 0, 0, 0, 0});
    auto x = test::parameter({1, 3, 2, 2});
    auto conv = std::make_shared<op::v1::Convolution>(x, weights, Strides{1, 1}, CoordinateDiff{0, 0},
                                                      CoordinateDiff{0, 0}, Strides{1, 1});
    auto model = std::make_shared<Model>(OutputVector{conv}, ParameterVector{x});
    run_pass(std::make_shared<pass::InitMasks>(), model);
    // InitMasks puts the mask on the weight constant's own output: the zero output channels on
    // dimension 0, and nothing on the input-channel and kernel dimensions.
    EXPECT_EQ(sets(read_mask_attribute(weights->output(0))), (Sets{{1, 3}, {}, {}, {}}));
}

TEST(PruningInit, MatMulWeightsMarkTheProductColumns) {
    // [K=2, N=3] with column 1 zero, read directly, transposed by the MatMul, or through a Transpose.
    const std::vector<float> kn{1, 0, 2, 3, 0, 4}, nk{1, 3, 0, 0, 2, 4};
    // kn is [2, 3] row by row, {1, 0, 2} and {3, 0, 4}, so column 1 is zero; nk is its transpose
    // [3, 2], {1, 3}, {0, 0}, {2, 4}, with row 1 zero.
    struct Case {
        std::vector<float> values;
        Shape shape;
        bool transpose_b, through_transpose;
        Sets expected;
    };
    // The mask lands on whichever axis of the constant itself holds the product's columns:
    // dimension 1 of kn read directly, and dimension 0 of nk whether the MatMul transposes it or a
    // Transpose with order {1, 0} does.
    for (const auto& c : {Case{kn, {2, 3}, false, false, {{}, {1}}}, Case{nk, {3, 2}, true, false, {{1}, {}}},
                          Case{nk, {3, 2}, false, true, {{1}, {}}}}) {
        auto weights = f32(c.shape, c.values);
        Output<Node> b = weights;
        if (c.through_transpose)
            b = std::make_shared<op::v1::Transpose>(
                weights, std::make_shared<op::v0::Constant>(element::i64, Shape{2}, std::vector<int64_t>{1, 0}));
        // x is [4, 2], so its K of 2 matches the weights in every case.
        auto x = test::parameter({4, 2});
        auto matmul = std::make_shared<op::v0::MatMul>(x, b, false, c.transpose_b);
        auto model = std::make_shared<Model>(OutputVector{matmul}, ParameterVector{x});
        run_pass(std::make_shared<pass::InitMasks>(), model);
        EXPECT_EQ(sets(read_mask_attribute(weights->output(0))), c.expected);
    }
}

TEST(PruningPropagation, VectorOperandIsDeclinedWithoutFailing) {
    // x[2] @ W[2, 3] with a zero column, then another MatMul: rank 1 has no rows to link.
    auto x = test::parameter({2});
    auto first = std::make_shared<op::v0::MatMul>(x, f32({2, 3}, {1, 0, 2, 3, 0, 4}));
    auto second = std::make_shared<op::v0::MatMul>(std::make_shared<op::v0::Relu>(first), f32({3, 1}, {1, 2, 3}));
    auto model = std::make_shared<Model>(OutputVector{second}, ParameterVector{x});
    // The zero column would be cut from first's output, but x has rank 1, so the pass must leave
    // both MatMuls as they were built.
    run_pass(std::make_shared<pass::Pruning>(), model);
    EXPECT_EQ(second->get_output_shape(0), (Shape{1}));
    // second's weights keep all three rows, so the zero column was not pruned.
    EXPECT_EQ(second->get_input_shape(1), (Shape{3, 1}));
}

TEST(PruningPropagation, SharedConstantsAreLeftWhole) {
    const auto conv = [](const Output<Node>& data, const Output<Node>& weights) {
        return std::make_shared<op::v1::Convolution>(data, weights, Strides{1, 1}, CoordinateDiff{0, 0},
                                                     CoordinateDiff{0, 0}, Strides{1, 1});
    };
    // Builds rows × row_size ones with whole rows zeroed; with row_size 8 a row is one output
    // channel of an [8, 8, 1, 1] weight, with row_size 1 one channel of the bias.
    const auto with_zero_rows = [](size_t rows, size_t row_size, const std::vector<size_t>& zero) {
        std::vector<float> values(rows * row_size, 1.0f);
        for (const auto r : zero)
            std::fill_n(values.begin() + r * row_size, row_size, 0.0f);
        return values;
    };
    auto x = test::parameter({1, 8, 2, 2});
    const auto ones = [](const Shape& shape) { return f32(shape, std::vector<float>(shape_size(shape), 1.0f)); };

    // One [8, 8, 1, 1] weight constant with a zero output channel read by two convolutions in a
    // row: its input channels must stay for the first, whose data is the model's input.
    auto shared = f32({8, 8, 1, 1}, with_zero_rows(8, 8, {2}));
    // Both convolutions read shared; cutting its channel 2 would also cut the first convolution's
    // input channels, which come from x and cannot shrink.
    auto second = conv(std::make_shared<op::v0::Relu>(conv(x, shared)), shared);
    auto model = std::make_shared<Model>(OutputVector{conv(second, ones({2, 8, 1, 1}))}, ParameterVector{x});
    EXPECT_NO_THROW(run_pass(std::make_shared<pass::Pruning>(), model));
    // shared keeps [8, 8, 1, 1] for the second convolution too, so channel 2 is cut for neither
    // reader.
    EXPECT_EQ(second->get_input_shape(1), (Shape{8, 8, 1, 1}));

    // One [1, 8, 1, 1] bias, zero at channels 2 and 5, added after two convolutions that lose
    // different channels: it cannot be cut for both.
    auto bias = f32({1, 8, 1, 1}, with_zero_rows(8, 1, {2, 5}));
    OutputVector branches;
    for (const auto& dead : {std::vector<size_t>{2, 5}, std::vector<size_t>{2}}) {
        // Branch 0 loses channels 2 and 5, branch 1 only channel 2, and both Adds read the one
        // bias constant.
        auto biased = std::make_shared<op::v1::Add>(conv(x, f32({8, 8, 1, 1}, with_zero_rows(8, 8, dead))), bias);
        branches.push_back(conv(std::make_shared<op::v0::Relu>(biased), ones({2, 8, 1, 1})));
    }
    auto sum = std::make_shared<op::v1::Add>(branches[0], branches[1]);
    model = std::make_shared<Model>(OutputVector{sum}, ParameterVector{x});
    EXPECT_NO_THROW(run_pass(std::make_shared<pass::Pruning>(), model));
    // bias is still the node both Adds read, so neither Add had its bias input replaced by a cut
    // constant.
    EXPECT_EQ(bias->output(0).get_target_inputs().size(), 2u);
    // The final Add still has the two output channels of the last convolutions.
    EXPECT_EQ(sum->get_output_shape(0), (Shape{1, 2, 2, 2}));

    // Depthwise weights [8, 1, 1, 1] given their group dimension by two Reshapes, one for a
    // group convolution of a pruned channel, one for a group convolution of the model's input.
    auto depthwise = ones({8, 1, 1, 1});
    // Each call builds its own Reshape and target over the same depthwise constant, so the
    // constant is shared while the Reshapes are not.
    const auto grouped = [&](const Output<Node>& data) {
        auto target = std::make_shared<op::v0::Constant>(element::i64, Shape{5}, std::vector<int64_t>{8, 1, 1, 1, 1});
        auto weights = std::make_shared<op::v1::Reshape>(depthwise, target, false);
        return std::make_shared<op::v1::GroupConvolution>(data, weights, Strides{1, 1}, CoordinateDiff{0, 0},
                                                          CoordinateDiff{0, 0}, Strides{1, 1});
    };
    auto pruned = grouped(std::make_shared<op::v0::Relu>(conv(x, f32({8, 8, 1, 1}, with_zero_rows(8, 8, {2})))));
    auto whole = grouped(x);
    sum = std::make_shared<op::v1::Add>(conv(pruned, ones({2, 8, 1, 1})), conv(whole, ones({2, 8, 1, 1})));
    model = std::make_shared<Model>(OutputVector{sum}, ParameterVector{x});
    EXPECT_NO_THROW(run_pass(std::make_shared<pass::Pruning>(), model));
    // The group convolution after the pruned convolution reads 7 groups with channel 2 gone, while
    // the one on x keeps all 8.
    EXPECT_EQ(pruned->get_input_shape(1), (Shape{7, 1, 1, 1, 1}));
    EXPECT_EQ(whole->get_input_shape(1), (Shape{8, 1, 1, 1, 1}));
    EXPECT_EQ(sum->get_output_shape(0), (Shape{1, 2, 2, 2}));
}

TEST(PruningShrink, ConstantSubgraphsAreCutAsTheConstantsTheyFoldTo) {
    // conv -> + bias -> relu -> conv, the bias an f16 [8] constant unsqueezed to [1, 8, 1, 1] and
    // converted to f32. Channel 2 of the first conv (and bias) is zero: the bias sub-graph becomes
    // a cut constant; with no zero channel the sub-graph stays as it is.
    for (const bool zeroed : {true, false}) {
        // Eight output channels of three input weights each, all ones, and a bias of 0.5 per
        // channel.
        std::vector<float> values(8 * 3, 1.0f), bias_values(8, 0.5f);
        if (zeroed) {
            // Entries 6 to 8 are the three weights of output channel 2 (2 × 3 = 6), the same
            // channel as bias_values[2].
            std::fill_n(values.begin() + 6, 3, 0.0f);
            bias_values[2] = 0.0f;
        }
        auto x = test::parameter({1, 3, 2, 2});
        const auto conv = [](const Output<Node>& data, const Output<Node>& weights) {
            return std::make_shared<op::v1::Convolution>(data, weights, Strides{1, 1}, CoordinateDiff{0, 0},
                                                         CoordinateDiff{0, 0}, Strides{1, 1});
        };
        // The f16 bias goes through Unsqueeze and Convert before the Add, so what gets cut is a
        // sub-graph rather than a Constant read directly.
        auto bias = std::make_shared<op::v0::Constant>(element::f16, Shape{8}, bias_values);
        // Unsqueezing [8] at axes 0, 2 and 3 gives [1, 8, 1, 1], matching the convolution's output
        // channels.
        auto axes = std::make_shared<op::v0::Constant>(element::i64, Shape{3}, std::vector<int64_t>{0, 2, 3});
        auto shaped = std::make_shared<op::v0::Convert>(std::make_shared<op::v0::Unsqueeze>(bias, axes), element::f32);
        auto add = std::make_shared<op::v1::Add>(conv(x, f32({8, 3, 1, 1}, values)), shaped);
        auto last = conv(std::make_shared<op::v0::Relu>(add), f32({2, 8, 1, 1}, std::vector<float>(16, 1.0f)));
        auto model = std::make_shared<Model>(OutputVector{last}, ParameterVector{x});
        run_pass(std::make_shared<pass::Pruning>(), model);
        if (zeroed) {
            // With channel 2 zeroed, the Add's second input must be a single Constant of shape [1,
            // 7, 1, 1] holding the seven remaining 0.5 values.
            const auto cut = as_type_ptr<op::v0::Constant>(add->get_input_node_shared_ptr(1));
            ASSERT_TRUE(cut);
            EXPECT_EQ(cut->get_shape(), (Shape{1, 7, 1, 1}));
            EXPECT_EQ(cut->cast_vector<float>(), std::vector<float>(7, 0.5f));
        } else {
            // Without a zero channel, the Add still reads the Convert node itself.
            EXPECT_EQ(add->get_input_node_shared_ptr(1), shaped);
        }
        // The last convolution loses input channel 2 only when that channel was zeroed.
        EXPECT_EQ(last->get_input_shape(1), (Shape{2, zeroed ? 7u : 8u, 1, 1}));
    }
}

// With dynamic rank and no constant to mask, there is nothing to propagate and the pass must still
// not throw.
TEST(PruningPropagation, DynamicRankWithoutMasksPasses) {
    auto x = test::parameter(PartialShape::dynamic());
    auto relu = std::make_shared<op::v0::Relu>(x);
    auto model = std::make_shared<Model>(OutputVector{relu}, ParameterVector{x});
    EXPECT_NO_THROW(run_pass(std::make_shared<pass::Pruning>(), model));
}

TEST(PruningPropagation, DynamicRankAfterMaskedChannelsStopsThem) {
    // A zeroed channel reshaped to a target known only at run time: the channel stays.
    std::vector<float> values(8 * 3, 1.0f);
    // Entries 3 to 5 are the three weights of output channel 1 of the [8, 3, 1, 1] weights.
    std::fill_n(values.begin() + 3, 3, 0.0f);
    auto weights = f32({8, 3, 1, 1}, values);
    auto x = test::parameter({1, 3, 2, 2});
    auto conv = std::make_shared<op::v1::Convolution>(x, weights, Strides{1, 1}, CoordinateDiff{0, 0},
                                                      CoordinateDiff{0, 0}, Strides{1, 1});
    // A target Parameter of unknown length gives the Reshape an output of dynamic rank, checked
    // just below.
    auto target = std::make_shared<op::v0::Parameter>(element::i64, PartialShape{Dimension::dynamic()});
    auto reshape = std::make_shared<op::v1::Reshape>(std::make_shared<op::v0::Relu>(conv), target, false);
    ASSERT_TRUE(reshape->get_output_partial_shape(0).rank().is_dynamic());
    auto model = std::make_shared<Model>(OutputVector{std::make_shared<op::v0::Relu>(reshape)},
                                         ParameterVector{x, target});
    EXPECT_NO_THROW(run_pass(std::make_shared<pass::Pruning>(), model));
    EXPECT_EQ(conv->get_input_shape(1), (Shape{8, 3, 1, 1}));
}

// The constant holds 0 to 11 as four rows of three: {0, 1, 2}, {3, 4, 5}, {6, 7, 8}, {9, 10, 11}.
TEST(PruningShrink, MaskedConstantsAreCutForAllConsumers) {
    struct Case {
        Sets mask;
        Shape shape;
        std::vector<float> values;
    };
    // Removing rows 1 and 3 leaves [2, 3] = {0, 1, 2, 6, 7, 8}; removing row 1 and columns 0 and 2
    // leaves [3, 1] = {1, 7, 10}; column index 7 is past the three columns, so the third mask cuts
    // nothing and the constant keeps [4, 3].
    for (const auto& c : {Case{{{1, 3}, {}}, {2, 3}, {0, 1, 2, 6, 7, 8}}, Case{{{1}, {0, 2}}, {3, 1}, {1, 7, 10}},
                          Case{{{}, {7}}, {4, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}}) {
        auto weights = f32({4, 3}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
        write_mask_attribute(weights->output(0), mask_of(c.mask));
        // Two Relus read the same masked constant; both must read the cut one, and their output
        // shapes are re-inferred to match it.
        auto r1 = std::make_shared<op::v0::Relu>(weights), r2 = std::make_shared<op::v0::Relu>(weights);
        auto model = std::make_shared<Model>(OutputVector{r1, r2}, ParameterVector{});
        run_pass(std::make_shared<pass::ShrinkWeights>(), model);
        for (const auto& relu : {r1, r2}) {
            const auto cut = as_type_ptr<op::v0::Constant>(relu->get_input_node_shared_ptr(0));
            ASSERT_TRUE(cut);
            EXPECT_EQ(cut->get_shape(), c.shape);
            EXPECT_EQ(cut->cast_vector<float>(), c.values);
            EXPECT_EQ(relu->get_output_shape(0), c.shape);
        }
    }
}

TEST(PruningReshape, DimensionsGroupByExtents) {
    using namespace pass::mask_propagation;
    // Each entry lists, for one input dimension in order, the output dimensions whose product
    // equals its size: 1 maps to {0}, and 6 to {1, 2} since 2 × 3 = 6.
    EXPECT_EQ(group_reshape_dims({1, 6}, {1, 2, 3}), (DimGroups{{0}, {1, 2}}));
    EXPECT_EQ(group_reshape_dims({1, 2, 3}, {1, 6}), (DimGroups{{0}}));  // 6 is not 2: stops
    // The input 6 takes output dimensions 0 and 1 (2 × 3), leaving the trailing input 1 with no
    // output dimension.
    EXPECT_EQ(group_reshape_dims({6, 1}, {2, 3}), (DimGroups{{0, 1}, {}}));
    EXPECT_EQ(group_reshape_dims({2, 3}, {2, 1, 3}), (DimGroups{{0}, {1, 2}}));  // a 1 is absorbed
    // Per output dimension, extent is its size, inner the product of the later sizes in its group
    // and outer of the earlier ones: dimension 1 has inner 3 and outer 1, dimension 2 inner 1 and
    // outer 2, dimension 0 alone is 1, 1, 1.
    const auto records = collect_dim_attrs({{0}, {1, 2}}, {1, 2, 3});
    std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> fields;
    for (const auto& r : records)
        fields.emplace_back(r.inner, r.outer, r.extent);
    EXPECT_EQ(fields, (decltype(fields){{1, 1, 1}, {3, 1, 2}, {1, 2, 3}}));
    // The output shape split by group: [1] and [2, 3].
    EXPECT_EQ(gather_dim_groups({1, 2, 3}, {{0}, {1, 2}}), (std::vector<Shape>{{1}, {2, 3}}));
}

TEST(PruningReshape, MergedIndicesKeepWholeSlices) {
    using namespace pass::mask_propagation;
    // Merged index i over the [2, 3] block stands for output dimension 1 at i / 3 and dimension 2
    // at i % 3.
    const auto records = collect_dim_attrs({{0}, {1, 2}}, {1, 2, 3});
    struct Case {
        std::set<uint64_t> indices;
        std::set<uint64_t> covered, dim1, dim2;
        bool uncovered;
    };
    // {0, 1, 2} is all of row 0 in dimension 1 but no whole column, since each column also needs
    // one of 3, 4, 5; {0, 1} fills neither a row nor a column and is reported uncovered; {0, 3} is
    // all of column 0.
    for (const auto& c : {Case{{0, 1, 2}, {0, 1, 2}, {0}, {}, false}, Case{{0, 1}, {}, {}, {}, true},
                          Case{{0, 3}, {0, 3}, {}, {0}, false},
                          // 6 and 40 lie past the 2 x 3 block: dropped, and the walk ends
                          Case{{3, 4, 5, 6, 40}, {3, 4, 5}, {1}, {}, false}}) {
        const auto r = decompose_merged_indices(c.indices, {1, 2}, records, {2, 3});
        EXPECT_EQ(r.covered, c.covered);
        EXPECT_EQ(r.per_dim.at(1), c.dim1);
        EXPECT_EQ(r.per_dim.at(2), c.dim2);
        // Indices past the block are dropped without being reported: the last case is not
        // uncovered.
        EXPECT_EQ(r.uncovered, c.uncovered);
    }
}

TEST(PruningReshape, MasksCrossSplitsMergesAndCommonPrefixes) {
    struct Case {
        Shape in, out;
        Sets data, hub, out_mask, data_after;
    };
    // Row 0 of [2, 3] is merged indices 0, 1, 2; {0, 1} covers no whole slice and is cleared from
    // the data mask; index 1 of the 2 in [1, 2, 3] becomes merged 3, 4, 5; from [2, 3, 4] to [2,
    // 4, 3] only dimension 0 matches, so dimension 1's index is dropped; index 1 of the 3 in [2,
    // 3] becomes merged 1 and 4 of the 6.
    for (const auto& c : {
             Case{{1, 6}, {1, 2, 3}, {{}, {0, 1, 2}}, {{}, {0}, {}}, {{}, {0}, {}}, {{}, {0, 1, 2}}},
             Case{{1, 6}, {1, 2, 3}, {{}, {0, 1}}, {{}, {}, {}}, {{}, {}, {}}, {{}, {}}},
             Case{{1, 2, 3}, {1, 6}, {{}, {1}, {}}, {{}, {3, 4, 5}}, {{}, {3, 4, 5}}, {{}, {1}, {}}},
             Case{{2, 3, 4}, {2, 4, 3}, {{0}, {1}, {}}, {{0}, {}, {}}, {{0}, {}, {}}, {{0}, {}, {}}},
             Case{{2, 3}, {6, 1}, {{}, {1}}, {{1, 4}, {}}, {{1, 4}, {}}, {{}, {1}}},
         }) {
        auto x = test::parameter(c.in);
        auto target = std::make_shared<op::v0::Constant>(element::i64, Shape{c.out.size()},
                                                         std::vector<int64_t>(c.out.begin(), c.out.end()));
        auto reshape = std::make_shared<op::v1::Reshape>(x, target, false);
        auto data = mask_of(c.data);
        write_mask_attribute(x->output(0), data);
        // The rule links the input, output and target masks, and the data mask is changed in
        // place, losing any index that no whole slice on the other side stands for.
        EXPECT_TRUE(pass::mask_propagation::Reshape().apply(reshape));
        // hub is the mask the rule writes on the target constant, one set per output dimension; in
        // every case here it equals the output mask.
        const auto hub = read_mask_attribute(target->output(0));
        ASSERT_TRUE(hub);
        EXPECT_TRUE(hub->adjust_values());
        EXPECT_EQ(sets(hub), c.hub);
        EXPECT_EQ(sets(read_mask_attribute(reshape->output(0))), c.out_mask);
        EXPECT_EQ(sets(data), c.data_after);
    }

    // A target that another node reads too is declined (the masks stop there).
    auto x = test::parameter({1, 6});
    auto target = std::make_shared<op::v0::Constant>(element::i64, Shape{2}, std::vector<int64_t>{1, 6});
    auto first = std::make_shared<op::v1::Reshape>(x, target, false);
    auto second = std::make_shared<op::v1::Reshape>(first, target, false);
    write_mask_attribute(x->output(0), mask_of({{}, {1}}));
    // target feeds both first and second, so apply on first returns false and writes no mask on
    // it.
    EXPECT_FALSE(pass::mask_propagation::Reshape().apply(first));
    EXPECT_FALSE(read_mask_attribute(target->output(0)));
}

TEST(PruningReshape, GroupConvolutionWeightsFollowTheirGroups) {
    auto weights = f32({8, 1, 3, 3}, std::vector<float>(72, 1.0f));
    auto target = std::make_shared<op::v0::Constant>(element::i64, Shape{5}, std::vector<int64_t>{8, 1, 1, 3, 3});
    auto reshape = std::make_shared<op::v1::Reshape>(weights, target, false);
    auto x = test::parameter({1, 8, 4, 4});
    auto gconv = std::make_shared<op::v1::GroupConvolution>(x, reshape, Strides{1, 1}, CoordinateDiff{0, 0},
                                                            CoordinateDiff{0, 0}, Strides{1, 1});
    write_mask_attribute(weights->output(0), mask_of({{2, 5}, {}, {}, {}}));
    // The Reshape rule leaves it alone; the group convolution's own rule comes next.
    EXPECT_TRUE(pass::mask_propagation::Reshape().apply(reshape));
    // apply returns true yet puts no mask on the Reshape's output.
    EXPECT_FALSE(read_mask_attribute(reshape->output(0)));
    // This rule returns false while still writing the weights' mask, grown to five dimensions,
    // onto the Reshape's output and replacing the target with a Concat.
    EXPECT_FALSE(pass::mask_propagation::GroupConvolutionReshape().apply(gconv));
    EXPECT_EQ(sets(read_mask_attribute(reshape->output(0))), (Sets{{2, 5}, {}, {}, {}, {}}));
    ASSERT_TRUE(is_type<op::v0::Concat>(reshape->get_input_node_shared_ptr(1)));
    // Types are re-inferred on the new Concat before its value is folded.
    reshape->get_input_node_shared_ptr(1)->revalidate_and_infer_types();
    const auto folded = util::get_constant_from_source(reshape->input_value(1));
    ASSERT_TRUE(folded);
    // The new target folds to {-1, 1, 1, 3, 3}: the group count becomes -1, which Reshape infers
    // from the weights, so it follows however many channels remain.
    EXPECT_EQ(folded->cast_vector<int64_t>(), (std::vector<int64_t>{-1, 1, 1, 3, 3}));

    // [8, 3, 3] to [8, 1, 3, 3] is not the group reshape: nothing is rewritten.
    auto flat = f32({8, 3, 3}, std::vector<float>(72, 1.0f));
    auto target4 = std::make_shared<op::v0::Constant>(element::i64, Shape{4}, std::vector<int64_t>{8, 1, 3, 3});
    auto reshape4 = std::make_shared<op::v1::Reshape>(flat, target4, false);
    auto conv = std::make_shared<op::v1::Convolution>(test::parameter({1, 1, 4, 4}), reshape4, Strides{1, 1},
                                                      CoordinateDiff{0, 0}, CoordinateDiff{0, 0}, Strides{1, 1});
    write_mask_attribute(flat->output(0), mask_of({{2}, {}, {}}));
    // No group dimension is added here, so the rule returns false and the Reshape keeps target4 as
    // its target.
    EXPECT_FALSE(pass::mask_propagation::GroupConvolutionReshape().apply(conv));
    EXPECT_EQ(reshape4->get_input_node_shared_ptr(1), target4);
}

TEST(PruningShrink, ComputedReshapeTargetsLoseTheCutExtents) {
    // A [4, 6] constant loses row 1; the Reshape's target is computed (a Concat), so the cut is
    // subtracted from it. A mask with more dimensions than target values leaves the target as it
    // is (nothing read past its values), and the Reshape then fails validation.
    for (const Sets& out_mask : {Sets{{1}, {}}, Sets{{1}, {}, {}}}) {
        auto data = f32({4, 6}, std::vector<float>(24, 1.0f));
        write_mask_attribute(data->output(0), mask_of({{1}, {}}));
        const auto part = [](int64_t v) {
            return std::make_shared<op::v0::Constant>(element::i64, Shape{1}, std::vector<int64_t>{v});
        };
        // 4 and 6 come from a Concat of two one-value constants, not from a single Constant.
        auto target = std::make_shared<op::v0::Concat>(OutputVector{part(4), part(6)}, 0);
        auto reshape = std::make_shared<op::v1::Reshape>(data, target, false);
        write_mask_attribute(reshape->output(0), mask_of(out_mask));
        auto model = std::make_shared<Model>(OutputVector{std::make_shared<op::v0::Relu>(reshape)}, ParameterVector{});
        if (out_mask.size() == 2) {
            run_pass(std::make_shared<pass::ShrinkWeights>(), model);
            // Row 1 is cut: 4 − 1 = 3 rows of 6.
            EXPECT_EQ(reshape->get_output_shape(0), (Shape{3, 6}));
        } else {
            EXPECT_THROW(run_pass(std::make_shared<pass::ShrinkWeights>(), model), NodeValidationFailure);
            EXPECT_EQ(reshape->get_input_node_shared_ptr(1), target);
        }
    }
}

TEST(PruningShrink, ReshapeTargetValuesLoseTheCutIndices) {
    // Special entries (-1, 0) and entries that would drop to zero or below keep their value.
    struct Case {
        std::vector<int64_t> values;
        Sets mask;
        std::vector<int64_t> expected;
    };
    // In {2, 6, -1}, 6 loses the three indices of its set and becomes 3 while -1 is kept; in {2,
    // 3, 0}, 2 − 2 and 3 − 3 would reach zero and 0 is special, so nothing changes.
    for (const auto& c : {Case{{2, 6, -1}, {{}, {0, 1, 2}, {}}, {2, 3, -1}},
                          Case{{2, 3, 0}, {{0, 1}, {0, 1, 2}, {4}}, {2, 3, 0}}}) {
        auto target = std::make_shared<op::v0::Constant>(element::i64, Shape{3}, c.values);
        // One set per target value, built with the constructor's second argument true;
        // ShrinkWeights then keeps all three entries and lowers their values instead of cutting
        // the constant.
        auto mask = std::make_shared<Mask>(3, true);
        static_cast<Sets&>(*mask) = c.mask;
        write_mask_attribute(target->output(0), mask);
        auto relu = std::make_shared<op::v0::Relu>(target);
        auto model = std::make_shared<Model>(OutputVector{relu}, ParameterVector{});
        run_pass(std::make_shared<pass::ShrinkWeights>(), model);
        const auto lowered = as_type_ptr<op::v0::Constant>(relu->get_input_node_shared_ptr(0));
        ASSERT_TRUE(lowered);
        EXPECT_EQ(lowered->cast_vector<int64_t>(), c.expected);
    }
}
