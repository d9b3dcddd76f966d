/*
 * Exercises the graph node core through small test ops, Sum, Accumulate, Fork and Store, wired to
 * parameters from test::parameter, whose default shape the expectations show as {2,3}. Nodes are
 * built, rewired, resized, destroyed or made to fail validation. Each effect is then read back
 * through the public node, port, handle and tensor interfaces: type info and casting, names and
 * instance ids, consumer lists, runtime info, layouts and printed forms. The last test turns to
 * descriptor tensors on their own: names, shapes, byte sizes and value symbols.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <unordered_set>

#include "error_checks.hpp"
#include "graph_test_ops.hpp"
#include "quorvix/core/node.hpp"
#include "quorvix/base/symbol.hpp"

using namespace qx;
using qx::test::error_message;
using qx::test::expect_error;
using test::Accumulate;
using test::Fork;
using test::Sum;

namespace {

// The (node, index) pairs of the inputs consuming an output.
std::set<std::pair<Node*, size_t>> consumers(const Output<Node>& output) {
    // Collecting into a set makes the comparison ignore the order in which target inputs are
    // listed.
    std::set<std::pair<Node*, size_t>> result;
    for (const Input<Node>& input : output.get_target_inputs())
        result.emplace(input.get_node(), input.get_index());
    return result;
}


}  // namespace

// Accumulate is castable to Sum but not the reverse. The type name omits the namespace, while the
// string form of the type info includes test::.
TEST(Node, TypeInfoFollowsTheClassChain) {
    auto p = test::parameter();
    auto acc = std::make_shared<Accumulate>(OutputVector{p, p});
    const DiscreteTypeInfo& info = acc->get_type_info();
    EXPECT_STREQ(acc->get_type_name(), "Accumulate");
    EXPECT_EQ(acc->description(), "Accumulate");
    EXPECT_EQ(std::string(info), "test::Accumulate");
    EXPECT_TRUE(info.is_castable(Sum::get_type_info_static()));
    EXPECT_TRUE(info.is_castable(op::Op::get_type_info_static()));
    EXPECT_FALSE(Sum::get_type_info_static().is_castable(info));
    EXPECT_TRUE(is_type<Sum>(acc));
    EXPECT_FALSE(is_type<op::v0::Parameter>(acc));
    EXPECT_EQ(as_type_ptr<Sum>(std::shared_ptr<Node>(acc)).get(), acc.get());
    EXPECT_EQ(as_type_ptr<op::v0::Result>(std::shared_ptr<Node>(acc)), nullptr);
    // A Store built with a null second argument still counts as a Sink.
    EXPECT_TRUE(is_type<op::Sink>(std::make_shared<test::Store>(p, nullptr)));
}

TEST(Node, NamesAndInstanceIds) {
    auto a = test::parameter();
    auto b = test::parameter();
    // Instance ids grow in creation order. The default name is Parameter_ followed by the id, so
    // two parameters never share it.
    EXPECT_LT(a->get_instance_id(), b->get_instance_id());
    EXPECT_EQ(a->get_name(), "Parameter_" + std::to_string(a->get_instance_id()));
    EXPECT_NE(a->get_name(), b->get_name());
    EXPECT_EQ(a->get_friendly_name(), a->get_name());
    a->set_friendly_name("input");
    EXPECT_EQ(a->get_friendly_name(), "input");
    // Setting a friendly name leaves the generated name untouched.
    EXPECT_EQ(a->get_name(), "Parameter_" + std::to_string(a->get_instance_id()));
    std::ostringstream text;
    // At depth 0, write_description prints only the friendly name.
    a->write_description(text, 0);
    EXPECT_EQ(text.str(), "input");
}

TEST(Node, PortsReportTypesAndShapes) {
    // The -1 makes the second dimension dynamic, which is printed as ? below and makes is_dynamic
    // true.
    auto p = test::parameter({2, -1}, element::i32);
    auto fork = std::make_shared<Fork>(p, 2);
    EXPECT_EQ(fork->get_input_size(), 1u);
    EXPECT_EQ(fork->get_output_size(), 2u);
    EXPECT_EQ(fork->get_input_element_type(0), element::i32);
    EXPECT_EQ(fork->get_output_partial_shape(1), (PartialShape{2, -1}));
    EXPECT_EQ(fork->input_value(0), p->output(0));
    EXPECT_EQ(fork->get_input_node_shared_ptr(0), p);
    EXPECT_EQ(p->get_element_type(), element::i32);
    EXPECT_TRUE(fork->is_dynamic());

    // One-output queries refuse several outputs; static queries refuse dynamic shapes.
    EXPECT_THROW(fork->get_element_type(), Exception);
    EXPECT_THROW(fork->get_output_shape(0), Exception);
    auto s = test::parameter({4});
    EXPECT_EQ(s->get_shape(), (Shape{4}));
    EXPECT_EQ(s->output(0).get_shape(), (Shape{4}));

    // Indices are checked everywhere.
    expect_error([&] { fork->output(2); }, "Output index 2 is out of range");
    expect_error([&] { fork->get_input_element_type(1); }, "Input index 1 is out of range");
    // Building a handle directly with an out-of-range index is checked as well.
    EXPECT_THROW(Output<Node>(fork, 5), Exception);
    EXPECT_THROW(Input<Node>(fork, 1), Exception);

    std::ostringstream text;
    text << *fork;
    // The printed form is: qualified type, node name, each input as producer[index]:type[shape],
    // then each output's type and shape.
    EXPECT_EQ(text.str(), "test::Fork " + fork->get_name() + " (" + p->get_name() + "[0]:i32[2,?]) -> (i32[2,?], i32[2,?])");
}

TEST(Node, ConsumerListsStayExact) {
    auto p = test::parameter();
    auto q = test::parameter();
    auto a = std::make_shared<Sum>(OutputVector{p, p});  // one output consumed twice
    auto b = std::make_shared<Sum>(OutputVector{a, p});
    // p feeds a at inputs 0 and 1 and b at input 1, yet get_users lists a only once.
    EXPECT_EQ(consumers(p), (std::set<std::pair<Node*, size_t>>{{a.get(), 0}, {a.get(), 1}, {b.get(), 1}}));
    EXPECT_EQ(p->get_users(), (NodeVector{a, b}));  // each user once, in connection order

    // Rewiring b's input 1 removes it from p's consumers and adds it to q's.
    b->set_argument(1, q);
    EXPECT_EQ(consumers(p), (std::set<std::pair<Node*, size_t>>{{a.get(), 0}, {a.get(), 1}}));
    EXPECT_EQ(consumers(q), (std::set<std::pair<Node*, size_t>>{{b.get(), 1}}));

    // Input 0 was a's only consumer, so a is left with no users and both of b's inputs read q.
    b->input(0).replace_source_output(q);
    EXPECT_TRUE(a->get_users().empty());
    EXPECT_EQ(consumers(q), (std::set<std::pair<Node*, size_t>>{{b.get(), 0}, {b.get(), 1}}));

    // Fewer arguments drop inputs; an appended argument adds one.
    b->set_arguments(OutputVector{a});
    EXPECT_EQ(b->get_input_size(), 1u);
    EXPECT_TRUE(q->get_users().empty());
    // Index 1 equals the current input count, so it appends. Index 3 lies past the end and throws,
    // as does an empty output.
    b->set_argument(1, p);
    EXPECT_EQ(b->get_input_size(), 2u);
    EXPECT_THROW(b->set_argument(3, p), Exception);
    EXPECT_THROW(b->set_argument(0, Output<Node>()), Exception);
    expect_error([&] { std::make_shared<Sum>(OutputVector{p, Output<Node>()}); },
                 "Argument 1 of a new node is an empty output.");
    EXPECT_EQ(b->input_value(0), a->output(0));  // a failed edit changes nothing

    // A destroyed consumer leaves its producers' lists.
    b.reset();
    EXPECT_EQ(p->get_users(), (NodeVector{a}));
    EXPECT_TRUE(a->get_users().empty());
}

TEST(Node, OutputsWithConsumersCannotBeDropped) {
    auto p = test::parameter();
    auto fork = std::make_shared<Fork>(p, 3);
    auto use = std::make_shared<Sum>(OutputVector{fork->output(2)});
    // Output 2 has a consumer, so shrinking to two outputs is refused and the size stays three.
    // Growing adds an output of dynamic type and rank.
    EXPECT_THROW(fork->set_output_size(2), Exception);
    EXPECT_EQ(fork->get_output_size(), 3u);
    fork->set_output_size(4);
    EXPECT_EQ(fork->get_output_element_type(3), element::dynamic);
    EXPECT_TRUE(fork->get_output_partial_shape(3).rank().is_dynamic());
}

TEST(Node, HandlesCompareHashAndKeepTheirNodeAlive) {
    auto p = test::parameter();
    auto fork = std::make_shared<Fork>(p, 2);
    const Output<Node> o0 = fork->output(0), o1 = fork->output(1);
    EXPECT_EQ(o0, Output<Node>(fork, 0));
    EXPECT_NE(o0, o1);
    // Two outputs of one node order by index.
    EXPECT_LT(o0, o1);
    EXPECT_EQ(std::hash<Output<Node>>()(o0), std::hash<Output<Node>>()(Output<Node>(fork, 0)));
    // The third handle equals o1, so hashing and equality collapse the three into two.
    EXPECT_EQ(std::unordered_set<Output<Node>>({o0, o1, Output<Node>(fork, 1)}).size(), 2u);
    const Output<const Node> c0 = o0;
    EXPECT_EQ(c0.get_node(), fork.get());
    EXPECT_EQ(c0.get_partial_shape(), (PartialShape{2, 3}));
    // A handle made from a node pointer defaults to output 0, and one made from a null pointer has
    // a null node.
    EXPECT_EQ(Output<Node>(std::shared_ptr<Node>(p)), p->output(0));  // default output
    EXPECT_EQ(Output<Node>(std::shared_ptr<Node>()).get_node(), nullptr);

    auto sum = std::make_shared<Sum>(OutputVector{o0, o1});
    const Input<Node> in0 = sum->input(0);
    EXPECT_LT(in0, sum->input(1));
    EXPECT_EQ(std::hash<Input<Node>>()(in0), std::hash<Input<Node>>()(sum->input(0)));
    EXPECT_EQ(in0.get_source_output(), o0);
    EXPECT_EQ(std::as_const(*sum).input(1).get_source_output(), o1);

    // A handle outlives every other owner of its node.
    std::weak_ptr<Node> watch = sum;
    // in0 still owns the node, so sum's node survives the reset and o0 keeps its single consumer.
    sum.reset();
    ASSERT_FALSE(watch.expired());
    EXPECT_EQ(in0.get_partial_shape(), (PartialShape{2, 3}));
    EXPECT_EQ(consumers(o0).size(), 1u);
}

TEST(Node, HandlesNeedSharedOwnership) {
    auto p = test::parameter();
    auto loose = std::make_unique<Sum>(OutputVector{p});
    // Handles need the node held by a shared pointer, so a make_unique node refuses output(0)
    // while plain descriptor queries still work.
    expect_error([&] { loose->output(0); }, "is not owned by a shared pointer");
    EXPECT_EQ(loose->get_output_partial_shape(0), (PartialShape{2, 3}));  // descriptor queries work
}

TEST(Node, ValidationFailuresNameTheNode) {
    auto p = test::parameter({2});
    auto q = test::parameter({3});
    // Shapes {2} and {3} cannot merge. The message carries the failed check, the node's
    // description and friendly name, and the explanation.
    const std::string message = error_message([&] { std::make_shared<Sum>(OutputVector{p, q}); });
    EXPECT_NE(message.find("Check 'PartialShape::merge_into(shape, get_input_partial_shape(i))' failed"),
              std::string::npos);
    EXPECT_NE(message.find("While validating node 'test::Sum Sum_"), std::string::npos);
    EXPECT_NE(message.find("with friendly_name 'Sum_"), std::string::npos);
    EXPECT_NE(message.find("\nArgument shapes are inconsistent.\n"), std::string::npos);
    // The same failure can be caught as either exception type.
    EXPECT_THROW(std::make_shared<Sum>(OutputVector{p, q}), NodeValidationFailure);
    EXPECT_THROW(std::make_shared<Sum>(OutputVector{p, q}), AssertFailure);
    // The nodes that failed to construct left no trace in their producers.
    EXPECT_TRUE(p->output(0).get_target_inputs().empty());
    EXPECT_TRUE(q->get_users().empty());
}

TEST(Node, RuntimeInformationBelongsToEachPlace) {
    auto p = test::parameter();
    auto sum = std::make_shared<Sum>(OutputVector{p});
    // Node, input port, output port and output tensor each keep a separate map, so one key per
    // place never spreads to the others.
    sum->get_rt_info()["node"] = 1;
    sum->input(0).get_rt_info()["input"] = 2;
    sum->output(0).get_rt_info()["output"] = 3;
    sum->get_output_tensor(0).get_rt_info()["tensor"] = 4;
    EXPECT_EQ(sum->get_rt_info().size(), 1u);
    EXPECT_EQ(sum->input(0).get_rt_info().count("input"), 1u);
    EXPECT_EQ(p->output(0).get_rt_info().size(), 0u);  // the source port is another place
    EXPECT_EQ(std::as_const(*sum).output(0).get_rt_info().at("output").as<int>(), 3);
    EXPECT_EQ(sum->output(0).get_tensor().get_rt_info().count("tensor"), 1u);
}

TEST(Node, ResultShowsTheTensorItConsumes) {
    auto p = test::parameter();
    auto a = std::make_shared<Sum>(OutputVector{p});
    auto b = std::make_shared<Sum>(OutputVector{p, p});
    // b is given f16 {7} directly, without validation, so a later repoint shows a type and shape
    // that differ from a's.
    b->set_output_type(0, element::f16, PartialShape{7});
    auto result = std::make_shared<op::v0::Result>(a);
    a->output(0).set_names({"a"});
    // The Result's output shares the tensor of the output it consumes, so names set on a after the
    // Result was built show through it.
    EXPECT_EQ(result->output(0).get_tensor_ptr(), a->output(0).get_tensor_ptr());
    EXPECT_EQ(result->output(0).get_names(), (TensorNames{"a"}));
    // Re-pointed, it shows its new value at once, without revalidation.
    result->input(0).replace_source_output(b);
    EXPECT_EQ(result->get_output_element_type(0), element::f16);
    EXPECT_EQ(result->get_output_partial_shape(0), (PartialShape{7}));
    // Its own port information stays its own.
    result->set_layout("NC");
    EXPECT_EQ(result->get_layout(), Layout("NC"));
    EXPECT_TRUE(b->output(0).get_rt_info().empty());
}

TEST(Node, ParameterAttributesAndLayout) {
    auto p = test::parameter({1, 3}, element::u8);
    // The setters only store attributes. The output keeps {1,3} u8 until validate_and_infer_types
    // runs.
    p->set_partial_shape({5});
    p->set_element_type(element::f16);
    EXPECT_EQ(p->get_output_partial_shape(0), (PartialShape{1, 3}));  // not revalidated yet
    p->validate_and_infer_types();
    EXPECT_EQ(p->get_output_partial_shape(0), (PartialShape{5}));
    EXPECT_EQ(p->get_output_element_type(0), element::f16);

    EXPECT_TRUE(p->get_layout().empty());
    p->set_layout("NCHW");
    EXPECT_EQ(p->get_layout(), Layout("NCHW"));
    // A layout stored as the text [N,C] under the layout key is read back as the layout NC.
    p->output(0).get_rt_info()["layout"] = std::string("[N,C]");  // as text, from a file
    EXPECT_EQ(p->get_layout(), Layout("NC"));
    // Setting an empty layout removes the key rather than storing an empty value.
    p->set_layout(Layout());
    EXPECT_EQ(p->output(0).get_rt_info().count("layout"), 0u);
    // A Parameter takes no inputs, so cloning it with one fails validation.
    EXPECT_THROW(p->clone_with_new_inputs({p}), NodeValidationFailure);
}

TEST(Node, DeepChainsAreReleasedWithoutRecursion) {
    auto p = test::parameter();
    std::weak_ptr<Node> first;
    std::shared_ptr<Node> last = p;
    // After p is reset, only last owns the chain of 100000 Sums, each holding its predecessor
    // through its input.
    for (int i = 0; i < 100000; ++i) {
        last = std::make_shared<Sum>(OutputVector{last});
        if (i == 0)
            first = last;
    }
    p.reset();
    last.reset();  // would overflow the stack if each node released the next recursively
    // The first Sum expiring shows that the whole chain was released.
    EXPECT_TRUE(first.expired());
}

TEST(DescriptorTensor, NamesShapesAndValues) {
    descriptor::Tensor tensor(element::u4, PartialShape{3}, {"b", "a"});
    // Both this and the next expectation fit the lexicographically smallest name being returned: a
    // before b, then 0 before a.
    EXPECT_EQ(tensor.get_any_name(), "a");
    tensor.add_names({"0"});
    EXPECT_EQ(tensor.get_any_name(), "0");
    EXPECT_EQ(tensor.size(), 2u);  // three 4-bit elements
    tensor.set_names({});
    // With no names left, get_any_name throws.
    EXPECT_THROW(tensor.get_any_name(), Exception);

    descriptor::set_tensor_type(tensor, element::f32, PartialShape{2, -1});
    // The dynamic second dimension makes both the static shape and the byte size throw.
    EXPECT_THROW(tensor.get_shape(), Exception);
    EXPECT_THROW(tensor.size(), Exception);
    descriptor::set_element_type(tensor, element::i64);
    tensor.set_partial_shape({2, 2});
    EXPECT_EQ(tensor.get_shape(), (Shape{2, 2}));
    // 2 x 2 elements of 8-byte i64 gives 32 bytes.
    EXPECT_EQ(tensor.size(), 32u);

    auto s = std::make_shared<Symbol>();
    tensor.set_value_symbol({nullptr, nullptr});
    // A list holding only nulls is stored as empty. A list with one known symbol keeps both
    // entries.
    EXPECT_TRUE(tensor.get_value_symbol().empty());  // no symbol known at all
    tensor.set_value_symbol({s, nullptr});
    EXPECT_EQ(tensor.get_value_symbol().size(), 2u);
    // invalidate_values clears the value symbols and the lower value bound.
    tensor.invalidate_values();
    EXPECT_TRUE(tensor.get_value_symbol().empty());
    EXPECT_FALSE(tensor.has_lower_value());

    std::ostringstream text;
    tensor.set_names({"x", "y"});
    text << tensor;
    EXPECT_EQ(text.str(), "Tensor(names[x, y] i64[2,2])");
}
