// Transposes moved down through element-wise operations, at the CPU plan's reach (never a
// Transpose step more) and at a front end's (every Transpose, pairs that cancel dropped): what
// each moves, and the same values as the graph before.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "quorvix/op/add.hpp"
#include "quorvix/op/convert.hpp"
#include "quorvix/op/greater.hpp"
#include "quorvix/op/relu.hpp"
#include "quorvix/op/result.hpp"
#include "quorvix/op/transpose.hpp"
#include "quorvix/pass/move_transposes.hpp"
#include "test_runtime_util.hpp"

using namespace qx;
using qx::test::named_input;
using qx::test::random_f32;
using qx::test::weights;
using Reach = pass::MoveTransposesAfterElementwise::Reach;

namespace {

// Each node is checked with is_type, and its bool result adds one to the count for every Transpose
// in the ordered ops.
size_t transposes_in(const Model& model) {
    size_t count = 0;
    for (const auto& node : model.get_ordered_ops())
        count += is_type<op::v1::Transpose>(node.get());
    return count;
}

}  // namespace

// For each case and each reach, the graph is built fresh and run through the pass. The check then
// asks three things: what node feeds the first Result, how many Transposes are left, and whether
// the outputs are byte-for-byte the same as those of a clone taken before the pass.
TEST(MoveTransposes, EachReachMovesWhatItShould) {
    // to_last moves axis 1 to the end, so {2,3,4,5} becomes {2,4,5,3}. to_planes moves the last
    // axis back to position 1, so the two permutations applied in turn cancel.
    const std::vector<int64_t> to_last{0, 2, 3, 1}, to_planes{0, 3, 1, 2};
    const auto transpose = [](const Output<Node>& x, const std::vector<int64_t>& order) -> Output<Node> {
        return std::make_shared<op::v1::Transpose>(x, op::v0::Constant::create(element::i64, Shape{4}, order));
    };
    // Holds the type name of the node feeding the first Result after the pass, and the number of
    // Transposes left in the model.
    struct Outcome {
        std::string first_result_reads;
        size_t transposes;
    };
    // build gets both parameters, x of rank 4 and y of rank 1. sole and every are the outcomes
    // expected under each Reach.
    struct Case {
        std::string name;
        std::function<OutputVector(const Output<Node>& x, const Output<Node>& y)> build;
        Outcome sole, every;
    };
    const std::vector<Case> cases = {
        {"a per-channel constant",
         [&](const Output<Node>& x, const Output<Node>&) {
             // Under both reaches the single Transpose ends up below the Add, so the Result reads
             // a Transpose and the count stays at one. The {3} constant lines up with the last
             // axis of the {2,4,5,3} transposed input.
             return OutputVector{std::make_shared<op::v1::Add>(transpose(x, to_last), weights({3}, 1))};
         },
         {"Transpose", 1}, {"Transpose", 1}},
        {"a pair that cancels around it",
         [&](const Output<Node>& x, const Output<Node>&) {
             // Only every removes the pair. The inner Transpose is moved below the Add, meets
             // to_planes, and both are dropped, leaving the Add feeding the Result and no
             // Transpose. sole leaves two.
             return OutputVector{
                 transpose(std::make_shared<op::v1::Add>(transpose(x, to_last), weights({1, 1, 1, 3}, 2)), to_planes)};
         },
         {"Transpose", 2}, {"Add", 0}},
        {"a transpose a result reads too",
         [&](const Output<Node>& x, const Output<Node>&) {
             // last also feeds the second Result, so one Transpose must stay for it. Under every
             // the first Result reads the Relu and one Transpose remains.
             const Output<Node> last = transpose(x, to_last);
             return OutputVector{transpose(std::make_shared<op::v0::Relu>(last), to_planes), last};
         },
         {"Transpose", 2}, {"Relu", 1}},
        {"a comparison with a value of lower rank",
         [&](const Output<Node>& x, const Output<Node>& y) {
             // y has shape {3} against a rank-4 operand. Under every, Greater ends up feeding the
             // Result with one Transpose still in the graph.
             return OutputVector{transpose(std::make_shared<op::v1::Greater>(transpose(x, to_last), y), to_planes)};
         },
         {"Transpose", 2}, {"Greater", 1}},
        {"a conversion between a pair that cancels",
         [&](const Output<Node>& x, const Output<Node>&) {
             // Convert changes the element type to i32 but not the layout, so under every the pair
             // around it cancels and no Transpose is left.
             return OutputVector{transpose(std::make_shared<op::v0::Convert>(transpose(x, to_last), element::i32),
                                           to_planes)};
         },
         {"Transpose", 2}, {"Convert", 0}},
        {"a constant over two axes",
         [&](const Output<Node>& x, const Output<Node>&) {
             // The {5,3} constant lines up with the last two axes {5,3} of the transposed input.
             // Under every, Add feeds the Result and one Transpose remains.
             return OutputVector{
                 transpose(std::make_shared<op::v1::Add>(transpose(x, to_last), weights({5, 3}, 3)), to_planes)};
         },
         {"Transpose", 2}, {"Add", 1}},
    };
    // These shapes match the parameters x and y made inside the loop. The same tensors serve both
    // the reference clone and the rewritten model.
    const TensorVector inputs{random_f32({2, 3, 4, 5}, 7), random_f32({3}, 8)};
    for (const Case& c : cases) {
        for (const Reach reach : {Reach::sole, Reach::every}) {
            SCOPED_TRACE(c.name + (reach == Reach::sole ? ", sole" : ", every"));
            // New parameters and a new model are made for each reach because the pass rewrites the
            // model in place.
            auto x = named_input({2, 3, 4, 5}, "x");
            auto y = named_input({3}, "y");
            auto model = std::make_shared<Model>(c.build(x, y), ParameterVector{x, y});
            // The clone keeps the graph as it was, to give the reference values.
            const auto before = model->clone();
            pass::MoveTransposesAfterElementwise(reach).run_on_model(model);
            // Revalidating after the rewrite propagates types and shapes before the outcome is
            // inspected and evaluated.
            model->validate_nodes_and_infer_types();
            const Outcome& expected = reach == Reach::sole ? c.sole : c.every;
            EXPECT_EQ(model->get_results()[0]->get_input_node_ptr(0)->get_type_name(), expected.first_result_reads);
            EXPECT_EQ(transposes_in(*model), expected.transposes);
            TensorVector want, got;
            ASSERT_TRUE(before->evaluate(want, inputs));
            ASSERT_TRUE(model->evaluate(got, inputs));
            ASSERT_EQ(want.size(), got.size());
            for (size_t i = 0; i < want.size(); ++i) {
                ASSERT_EQ(want[i].get_shape(), got[i].get_shape());
                ASSERT_EQ(want[i].get_element_type(), got[i].get_element_type());
                // memcmp over the whole byte size demands bit-identical outputs, not merely close
                // ones.
                EXPECT_EQ(std::memcmp(want[i].data(), got[i].data(), want[i].get_byte_size()), 0);
            }
        }
    }
}
