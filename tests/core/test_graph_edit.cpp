#include <gtest/gtest.h>

#include "graph_test_ops.hpp"
#include "quorvix/core/graph_util.hpp"

using namespace qx;
using test::Fork;
using test::Sum;

namespace {

// Every consumer list agrees with every input in the graph below `roots`, both ways.
void expect_consistent(const NodeVector& roots) {
    const NodeVector nodes = topological_sort(roots);
    size_t listed = 0, connected = 0;
    for (const auto& node : nodes) {
        for (size_t i = 0; i < node->get_input_size(); ++i) {
            ++connected;
            const auto targets = node->input_value(i).get_target_inputs();
            EXPECT_EQ(targets.count(node->input(i)), 1u) << node->get_friendly_name() << " input " << i;
        }
        for (size_t i = 0; i < node->get_output_size(); ++i)
            for (const Input<Node>& input : node->output(i).get_target_inputs())
                if (std::find(nodes.begin(), nodes.end(), input.get_node_shared_ptr()) != nodes.end()) {
                    ++listed;
                    EXPECT_EQ(input.get_source_output(), node->output(i));
                }
    }
    EXPECT_EQ(listed, connected);
}

}  // namespace

TEST(GraphEdit, ReplaceMovesConsumersAndCopiesNames) {
    auto p = test::parameter();
    auto old_value = std::make_shared<Sum>(OutputVector{p});
    auto use1 = std::make_shared<Sum>(OutputVector{old_value, old_value});
    auto result = std::make_shared<op::v0::Result>(old_value);
    old_value->output(0).set_names({"x"});

    auto new_value = std::make_shared<Sum>(OutputVector{p, p});
    old_value->output(0).replace(new_value->output(0));
    EXPECT_TRUE(old_value->get_users().empty());
    EXPECT_EQ(new_value->get_users(), (NodeVector{use1, result}));
    EXPECT_EQ(new_value->output(0).get_names(), (TensorNames{"x"}));
    EXPECT_EQ(result->output(0).get_names(), (TensorNames{"x"}));  // the model output keeps its name
    expect_consistent({use1, result});

    // A replacement built on the replaced value is inserted after it.
    auto after = std::make_shared<Sum>(OutputVector{new_value});
    new_value->output(0).replace(after->output(0));
    EXPECT_EQ(after->input_value(0), new_value->output(0));
    EXPECT_EQ(new_value->get_users(), (NodeVector{after}));
    EXPECT_EQ(after->get_users(), (NodeVector{use1, result}));
    expect_consistent({use1, result});

    EXPECT_THROW(after->output(0).replace(Output<Node>()), Exception);
}

TEST(GraphEdit, ReplaceNodeForms) {
    auto p = test::parameter();
    auto target = std::make_shared<Fork>(p, 2);
    auto use0 = std::make_shared<Sum>(OutputVector{target->output(0)});
    auto use1 = std::make_shared<Sum>(OutputVector{target->output(1)});

    // Node with an output order: output i of the target becomes output order[i].
    auto swapped = std::make_shared<Fork>(p, 2);
    replace_node(target, swapped, {1, 0});
    EXPECT_EQ(use0->input_value(0), swapped->output(1));
    EXPECT_EQ(use1->input_value(0), swapped->output(0));
    EXPECT_TRUE(target->get_users().empty());

    // Node, outputs in order.
    auto plain = std::make_shared<Fork>(p, 2);
    replace_node(swapped, plain);
    EXPECT_EQ(use0->input_value(0), plain->output(1));
    EXPECT_EQ(use1->input_value(0), plain->output(0));

    // One value per output.
    auto a = std::make_shared<Sum>(OutputVector{p});
    replace_node(plain, OutputVector{a, p});
    EXPECT_EQ(use0->input_value(0), p->output(0));
    EXPECT_EQ(use1->input_value(0), a->output(0));
    expect_consistent({use0, use1});

    // Refusals leave the graph alone.
    auto result = std::make_shared<op::v0::Result>(use0);
    EXPECT_THROW(replace_node(result, std::make_shared<op::v0::Result>(use1)), Exception);
    EXPECT_THROW(replace_node(use0, std::make_shared<Fork>(p, 2)), Exception);
    EXPECT_THROW(replace_node(use0, OutputVector{p, p}), Exception);
    EXPECT_THROW(replace_node(use0, std::make_shared<Fork>(p, 2), {2}), Exception);
    EXPECT_EQ(result->input_value(0), use0->output(0));
}

TEST(GraphEdit, ReplaceOutputUpdateNameKeepsModelOutputNames) {
    auto p = test::parameter();
    auto removed = std::make_shared<Sum>(OutputVector{p});
    removed->set_friendly_name("out");
    auto result = std::make_shared<op::v0::Result>(removed);

    // A Parameter cannot take a model output's name: refused, nothing changed.
    EXPECT_FALSE(replace_output_update_name(removed->output(0), p->output(0)));
    EXPECT_EQ(result->input_value(0), removed->output(0));
    EXPECT_EQ(p->get_friendly_name(), p->get_name());

    auto kept = std::make_shared<Sum>(OutputVector{p, p});
    EXPECT_TRUE(replace_output_update_name(removed->output(0), kept->output(0)));
    EXPECT_EQ(result->input_value(0), kept->output(0));
    EXPECT_EQ(kept->get_friendly_name(), "out");

    // Away from results, nothing is renamed.
    auto inner = std::make_shared<Sum>(OutputVector{p});
    auto use = std::make_shared<Sum>(OutputVector{inner});
    EXPECT_TRUE(replace_output_update_name(inner->output(0), p->output(0)));
    EXPECT_EQ(use->input_value(0), p->output(0));
    EXPECT_EQ(p->get_friendly_name(), p->get_name());
}

TEST(GraphEdit, RemoveTargetInputOnlyForgetsTheConsumer) {
    auto p = test::parameter();
    auto use = std::make_shared<Sum>(OutputVector{p});
    p->output(0).remove_target_input(use->input(0));
    EXPECT_TRUE(p->output(0).get_target_inputs().empty());
    EXPECT_EQ(use->input_value(0), p->output(0));
    // Later edits of that input tolerate the missing entry.
    auto q = test::parameter();
    use->input(0).replace_source_output(q);
    EXPECT_EQ(q->get_users(), (NodeVector{use}));
    use.reset();
    EXPECT_TRUE(q->get_users().empty());
}

TEST(GraphEdit, TopologicalSort) {
    auto p = test::parameter();
    auto q = test::parameter();
    auto a = std::make_shared<Sum>(OutputVector{p, q});
    auto b = std::make_shared<Sum>(OutputVector{q, a});
    auto c = std::make_shared<Sum>(OutputVector{b, a, p});
    // Roots in order, inputs in order, each node after what it consumes, each once.
    EXPECT_EQ(topological_sort({c}), (NodeVector{q, p, a, b, c}));
    EXPECT_EQ(topological_sort({a, c}), (NodeVector{p, q, a, b, c}));

    // A cycle is reported, not followed forever.
    a->set_argument(1, c);
    EXPECT_THROW(topological_sort({c}), Exception);
    a->set_argument(1, q);  // break it so the nodes can be released
}
