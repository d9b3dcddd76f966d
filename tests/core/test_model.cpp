/*
 * Tests for qx::Model, a graph bounded by its Result, Parameter, Sink and Variable lists, built
 * here from small test operations. The tests cover construction checks, lookup of ports by index
 * and tensor name, and edits to each list. They also check that the ordered operation list follows
 * every graph edit, even from several threads and across models that share nodes. Further tests
 * cover revalidation after shape changes, deep cloning, reshaping with a full rollback on failure,
 * adding outputs, nested runtime information, and automatic tensor names. Most tests start from
 * the SmallModel fixture, whose ports carry tensor names so that name lookups have something to
 * find.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "error_checks.hpp"
#include "graph_test_ops.hpp"
#include "quorvix/core/graph_util.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/base/symbol.hpp"

using namespace qx;
using qx::test::error_message;
using qx::test::expect_error;
using op::v0::Parameter;
using op::v0::Result;
using test::Fork;
using test::Limit;
using test::Store;
using test::Sum;

namespace {


// x, y -> sum(x, y) -> limit (first dimension at most 4) -> result "out"
struct SmallModel {
    // Both inputs are {2, 3} so the Sum and the Limit accept them on construction.
    std::shared_ptr<Parameter> x = test::parameter({2, 3});
    std::shared_ptr<Parameter> y = test::parameter({2, 3});
    std::shared_ptr<Sum> sum = std::make_shared<Sum>(OutputVector{x, y});
    std::shared_ptr<Limit> limit = std::make_shared<Limit>(sum, 4);
    std::shared_ptr<Result> result = std::make_shared<Result>(limit);
    std::shared_ptr<Model> model;

    // The names are set before the Model is built. "out" goes on the Limit's output, not the
    // Result's, and the model still finds it through the Result.
    SmallModel() {
        x->set_friendly_name("x");
        y->set_friendly_name("y");
        x->output(0).set_names({"x"});
        y->output(0).set_names({"y"});
        limit->output(0).set_names({"out"});
        model = std::make_shared<Model>(ResultVector{result}, ParameterVector{x, y}, "small");
    }
};

// Reduces an operation list to type names, so that order checks do not depend on node identity.
std::vector<std::string> type_names(const NodeVector& nodes) {
    std::vector<std::string> names;
    for (const auto& node : nodes)
        names.push_back(node->get_type_name());
    return names;
}

}  // namespace

// A Model built from outputs wraps each plain value in a new Result, but keeps an output that
// already belongs to a Result as that Result. Built from a node, the Model wraps the node's output
// 0.
TEST(Model, ConstructionForms) {
    auto p = test::parameter();
    auto sum = std::make_shared<Sum>(OutputVector{p});
    auto fork = std::make_shared<Fork>(sum, 2);
    auto existing = std::make_shared<Result>(fork->output(1));

    // Outputs become new Results, or the Results they are.
    Model from_outputs(OutputVector{fork->output(0), existing}, ParameterVector{p});
    ASSERT_EQ(from_outputs.get_results().size(), 2u);
    EXPECT_EQ(from_outputs.get_results()[0]->input_value(0), fork->output(0));
    EXPECT_EQ(from_outputs.get_results()[1], existing);

    Model from_node(std::shared_ptr<Node>(sum), ParameterVector{p}, "one");
    EXPECT_EQ(from_node.get_result()->input_value(0), sum->output(0));
    EXPECT_EQ(from_node.get_friendly_name(), "one");

    // Names: unique per model; the friendly name falls back to it.
    Model unnamed(ResultVector{existing}, ParameterVector{p});
    // rfind(..., 0) == 0 checks that the generated name starts with "Model". Two models get
    // different names.
    EXPECT_EQ(unnamed.get_name().rfind("Model", 0), 0u);
    EXPECT_NE(unnamed.get_name(), from_node.get_name());
    EXPECT_EQ(unnamed.get_friendly_name(), unnamed.get_name());
    unnamed.set_friendly_name("named");
    EXPECT_EQ(unnamed.get_friendly_name(), "named");
}

// Each lambda builds a Model that must fail, and expect_error checks the error text. Indices in
// the messages are zero-based positions in the given list. The last case fails because the Result
// uses q, but only p is declared.
TEST(Model, ConstructionRefusesEmptyItemsAndUndeclaredParameters) {
    auto p = test::parameter();
    auto q = test::parameter();
    auto result = std::make_shared<Result>(std::make_shared<Sum>(OutputVector{p, q}));
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"The result at index 1 is empty.", [&] { Model(ResultVector{result, nullptr}, ParameterVector{p, q}); }},
        {"The parameter at index 0 is empty.", [&] { Model(ResultVector{result}, ParameterVector{nullptr}); }},
        {"The sink at index 0 is empty.", [&] { Model(ResultVector{result}, SinkVector{nullptr}, ParameterVector{p, q}); }},
        {"The variable at index 0 is empty.",
         [&] { Model(ResultVector{result}, ParameterVector{p, q}, VariableVector{nullptr}); }},
        {"The result value at index 0 is empty.", [&] { Model(OutputVector{Output<Node>()}, ParameterVector{p, q}); }},
        {"The result node is empty.", [&] { Model(std::shared_ptr<Node>(), ParameterVector{p, q}); }},
        {"The parameter at index 1 is already in the model.", [&] { Model(ResultVector{result}, ParameterVector{p, p}); }},
        {"Model references undeclared parameter", [&] { Model(ResultVector{result}, ParameterVector{p}); }},
    };
    for (const auto& [expected, build] : cases)
        expect_error(build, expected);
}

// Store nodes are sinks bound to a Variable. With no explicit variable list, the model takes them
// from the stores in sink order.
TEST(Model, SinksAndVariables) {
    auto p = test::parameter();
    auto v1 = std::make_shared<op::util::Variable>(op::util::VariableInfo{{2, 3}, element::f32, "v1"});
    auto v2 = std::make_shared<op::util::Variable>(op::util::VariableInfo{{2, 3}, element::f32, "v2"});
    auto store1 = std::make_shared<Store>(p, v1);
    auto store2 = std::make_shared<Store>(p, v2);
    auto result = std::make_shared<Result>(p);

    // Without a list the variables are collected from the operations, in order.
    Model collected(ResultVector{result}, SinkVector{store1, store2}, ParameterVector{p});
    EXPECT_EQ(collected.get_variables(), (VariableVector{v1, v2}));
    EXPECT_EQ(collected.get_variable_by_id("v2"), v2);
    EXPECT_EQ(collected.get_variable_by_id("nope"), nullptr);
    // The Stores come after the Result because they are reached only through the sink list.
    EXPECT_EQ(type_names(collected.get_ordered_ops()), (std::vector<std::string>{"Parameter", "Result", "Store", "Store"}));

    // With a list, every variable used must be in it.
    expect_error([&] { Model(ResultVector{result}, SinkVector{store1, store2}, ParameterVector{p}, VariableVector{v1}); },
                 "Model references undeclared variable 'v2'");

    // Removing a null sink throws. After v2 is removed, adding v1 again throws because it is
    // already listed.
    collected.remove_sink(store2);
    EXPECT_EQ(collected.get_sinks(), (SinkVector{store1}));
    EXPECT_THROW(collected.remove_sink(nullptr), Exception);
    collected.remove_variable(v2);
    EXPECT_THROW(collected.add_variables({v1}), Exception);
    // Re-adding store2 brings back a use of v2, so validation fails until v2 is listed again.
    collected.add_sinks({store2});
    EXPECT_THROW(collected.validate_nodes_and_infer_types(), Exception);  // v2 is used, not listed
    collected.add_variables({v2});
    collected.validate_nodes_and_infer_types();
}

// Inputs and outputs are found by position or by tensor name. The no-argument input() needs
// exactly one parameter.
TEST(Model, PortsByIndexNameAndAlone) {
    SmallModel m;
    Model& model = *m.model;
    EXPECT_EQ(model.input(1), m.y->output(0));
    EXPECT_EQ(model.input("y"), m.y->output(0));
    EXPECT_EQ(std::as_const(model).input("x").get_node(), m.x.get());
    EXPECT_EQ(model.output(), m.result->output(0));
    EXPECT_EQ(model.output("out"), m.result->output(0));  // the result shows the name it consumes
    EXPECT_EQ(std::as_const(model).output(0).get_node(), m.result.get());
    EXPECT_EQ(model.inputs().size(), 2u);
    EXPECT_EQ(std::as_const(model).outputs().size(), 1u);
    EXPECT_EQ(model.get_output_partial_shape(0), (PartialShape{2, 3}));
    EXPECT_EQ(model.get_output_element_type(0), element::f32);
    EXPECT_EQ(model.get_output_op(0), m.result);

    // The error texts state the bound: index 2 with 2 inputs, and index 1 with 1 output.
    const std::vector<std::pair<std::string, std::function<void()>>> errors = {
        {"input() must be called on a model with exactly one parameter; it has 2.", [&] { model.input(); }},
        {"Model input index 2 is out of range: the model has 2 inputs.", [&] { model.input(2); }},
        {"Input for tensor name 'out' is not found.", [&] { model.input("out"); }},
        {"Output for tensor name 'x' is not found.", [&] { std::as_const(model).output("x"); }},
        {"Model output index 1 is out of range: the model has 1 outputs.", [&] { model.get_output_shape(1); }},
    };
    for (const auto& [expected, call] : errors)
        expect_error(call, expected);
}

// get_result_index accepts either the Result's own output or the value that Result consumes, and
// returns -1 for anything else.
TEST(Model, IndicesAndListEdits) {
    SmallModel m;
    Model& model = *m.model;
    EXPECT_EQ(model.get_parameter_index(m.y), 1);
    EXPECT_EQ(model.get_parameter_index(test::parameter()), -1);
    EXPECT_EQ(model.get_result_index(m.result->output(0)), 0);
    EXPECT_EQ(model.get_result_index(m.limit->output(0)), 0);  // the value the result consumes
    EXPECT_EQ(model.get_result_index(Output<const Node>(m.sum->output(0))), -1);

    // replace_parameter moves the users and takes the old place.
    auto z = test::parameter({2, 3});
    // z takes index 0, the users of x now read from z, and the tensor name "x" moves over to z. An
    // index past the end throws.
    model.replace_parameter(0, z);
    EXPECT_EQ(model.get_parameters(), (ParameterVector{z, m.y}));
    EXPECT_EQ(m.sum->input_value(0), z->output(0));
    EXPECT_EQ(z->output(0).get_names(), (TensorNames{"x"}));
    EXPECT_THROW(model.replace_parameter(2, z), Exception);

    // Removing a parameter only drops it from the list. The graph still uses z, so validation
    // fails until z is added back. It is appended at the end, giving {y, z}.
    model.remove_parameter(m.x);  // not listed: ignored
    EXPECT_EQ(model.get_parameters().size(), 2u);
    model.remove_parameter(z);
    EXPECT_THROW(model.validate_nodes_and_infer_types(), Exception);  // z is used, not listed
    model.add_parameters({z});
    EXPECT_EQ(model.get_parameters(), (ParameterVector{m.y, z}));
    EXPECT_THROW(model.add_parameters({z}), Exception);

    // get_result() needs exactly one Result, so it throws while extra is listed.
    auto extra = std::make_shared<Result>(m.sum);
    model.add_results({extra});
    EXPECT_EQ(model.get_results().size(), 2u);
    EXPECT_THROW(model.get_result(), Exception);
    model.remove_result(extra);
    EXPECT_EQ(model.get_result(), m.result);
}

// The order is topological: parameters, then Sum, Limit and Result. A second call without edits
// must return the same list.
TEST(Model, OrderedOpsAreCachedUntilTheGraphChanges) {
    SmallModel m;
    Model& model = *m.model;
    const NodeVector before = model.get_ordered_ops();
    EXPECT_EQ(before, (NodeVector{m.x, m.y, m.sum, m.limit, m.result}));
    EXPECT_EQ(model.get_ordered_ops(), before);

    // Inserting a node through an edit of a node in the model.
    auto extra = std::make_shared<Sum>(OutputVector{m.sum, m.x});
    // An input edit on a node in the model must show up in the next call.
    m.limit->input(0).replace_source_output(extra);
    EXPECT_EQ(model.get_ordered_ops(), (NodeVector{m.x, m.y, m.sum, extra, m.limit, m.result}));

    // An edit of a node added since: the model registered itself with it too.
    extra->set_argument(1, m.y);
    replace_node(extra, m.sum);
    EXPECT_EQ(model.get_ordered_ops(), (NodeVector{m.x, m.y, m.sum, m.limit, m.result}));

    // Edits of the lists.
    auto lone = test::parameter();
    // A parameter with no users is not reached from any Result, so it comes last.
    model.add_parameters({lone});
    EXPECT_EQ(model.get_ordered_ops().back(), lone);

    // A node shared by two models: an edit invalidates both.
    Model second(ResultVector{m.result}, ParameterVector{m.x, m.y});
    second.get_ordered_ops();
    auto neg = std::make_shared<Sum>(OutputVector{m.limit});
    m.result->input(0).replace_source_output(neg);
    // Index 4 holds neg in both orders: x, y, sum, limit, neg, then the Result. The model's own
    // order also ends with lone.
    EXPECT_EQ(model.get_ordered_ops()[4], neg);
    EXPECT_EQ(second.get_ordered_ops()[4], neg);

    // Edits away from the model leave its order alone.
    auto outside = std::make_shared<Sum>(OutputVector{m.x});
    outside->set_argument(0, m.y);
    // Seven entries: the six above plus lone. The outside node never joined.
    EXPECT_EQ(model.get_ordered_ops().size(), 7u);
}

// The first call after the edit must build the new order, and here four threads race to do it. The
// barrier lines up their start. Each thread writes only its own slot in seen, so the checks after
// join read settled data.
TEST(Model, OrderedOpsFromSeveralThreads) {
    SmallModel m;
    auto neg = std::make_shared<Sum>(OutputVector{m.limit});
    m.result->input(0).replace_source_output(neg);  // nothing computed yet for the new graph
    constexpr int threads = 4;
    std::barrier start(threads);
    std::vector<NodeVector> seen(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < 100; ++i)
                seen[t] = m.model->get_ordered_ops();
        });
    for (auto& worker : workers)
        worker.join();
    for (const auto& order : seen)
        EXPECT_EQ(order, (NodeVector{m.x, m.y, m.sum, m.limit, neg, m.result}));
}

// Setting a parameter's shape does not update downstream nodes until validation runs. Merging
// {-1,3} with {3,-1} gives {3,3}.
TEST(Model, ValidationAndDynamism) {
    SmallModel m;
    EXPECT_FALSE(m.model->is_dynamic());
    m.x->set_partial_shape({-1, 3});
    m.y->set_partial_shape({3, -1});
    EXPECT_EQ(m.sum->get_output_partial_shape(0), (PartialShape{2, 3}));  // not revalidated yet
    m.model->validate_nodes_and_infer_types();
    EXPECT_EQ(m.model->get_output_partial_shape(0), (PartialShape{3, 3}));
    EXPECT_TRUE(m.model->is_dynamic());  // the inputs are
    // validations is a counter kept by the test Sum.
    EXPECT_EQ(m.sum->validations, 2);    // constructed, then revalidated once

    // 5 in the first dimension breaks the Limit's bound of 4.
    m.x->set_partial_shape({5, 3});  // too long for the limit
    EXPECT_THROW(m.model->validate_nodes_and_infer_types(), NodeValidationFailure);
}

// Runtime info is set at every level that clone must copy: the node, an input, an output port, an
// output tensor, a parameter layout, and a nested model entry. Nodes are then compared position by
// position in the ordered list. Each clone must be a distinct object with equal type, names,
// runtime info and shapes.
TEST(Model, CloneIsDeepAndEqual) {
    SmallModel m;
    auto v = std::make_shared<op::util::Variable>(op::util::VariableInfo{{2, 3}, element::f32, "state"});
    auto store = std::make_shared<Store>(m.sum, v);
    m.model->add_sinks({store});
    m.model->add_variables({v});
    m.sum->set_friendly_name("sum");
    m.sum->get_rt_info()["fused"] = std::string("a,b");
    m.sum->input(1).get_rt_info()["in"] = 1;
    m.limit->output(0).get_rt_info()["port"] = 2;
    m.limit->get_output_tensor(0).get_rt_info()["tensor"] = 3;
    m.x->set_layout("NC");
    m.model->set_rt_info(std::string("yes"), "config", "mode");

    auto copy = m.model->clone();
    const NodeVector original = m.model->get_ordered_ops();
    const NodeVector cloned = copy->get_ordered_ops();
    ASSERT_EQ(cloned.size(), original.size());
    for (size_t i = 0; i < original.size(); ++i) {
        SCOPED_TRACE(original[i]->get_friendly_name());
        EXPECT_NE(cloned[i], original[i]);
        EXPECT_EQ(cloned[i]->get_type_info(), original[i]->get_type_info());
        EXPECT_EQ(cloned[i]->get_friendly_name(), original[i]->get_friendly_name());
        EXPECT_EQ(cloned[i]->get_rt_info(), original[i]->get_rt_info());
        ASSERT_EQ(cloned[i]->get_input_size(), original[i]->get_input_size());
        for (size_t j = 0; j < original[i]->get_input_size(); ++j)
            EXPECT_EQ(cloned[i]->input(j).get_rt_info(), original[i]->input(j).get_rt_info());
        ASSERT_EQ(cloned[i]->get_output_size(), original[i]->get_output_size());
        for (size_t j = 0; j < original[i]->get_output_size(); ++j) {
            EXPECT_EQ(cloned[i]->output(j).get_names(), original[i]->output(j).get_names());
            EXPECT_EQ(cloned[i]->output(j).get_rt_info(), original[i]->output(j).get_rt_info());
            EXPECT_EQ(cloned[i]->get_output_tensor(j).get_rt_info(), original[i]->get_output_tensor(j).get_rt_info());
            EXPECT_EQ(cloned[i]->get_output_partial_shape(j), original[i]->get_output_partial_shape(j));
        }
    }
    // The friendly name is copied, but the unique name is not.
    EXPECT_EQ(copy->get_friendly_name(), "small");
    EXPECT_NE(copy->get_name(), m.model->get_name());
    EXPECT_EQ(copy->get_parameters().size(), 2u);
    EXPECT_EQ(copy->input("x").get_node()->get_friendly_name(), "x");
    EXPECT_EQ(std::static_pointer_cast<Parameter>(copy->get_parameters()[0])->get_layout(), Layout("NC"));

    // Variables are copied and the users point at the copies.
    ASSERT_EQ(copy->get_variables().size(), 1u);
    auto copied_variable = copy->get_variables()[0];
    EXPECT_NE(copied_variable, v);
    EXPECT_EQ(copied_variable->get_info(), v->get_info());
    EXPECT_EQ(std::dynamic_pointer_cast<Store>(copy->get_sinks()[0])->get_variable(), copied_variable);

    // The copies are independent, nested runtime information included.
    EXPECT_EQ(copy->get_rt_info<std::string>("config", "mode"), "yes");
    copy->set_rt_info(std::string("no"), "config", "mode");
    EXPECT_EQ(m.model->get_rt_info<std::string>("config", "mode"), "yes");
    copy->get_parameters()[0]->output(0).set_names({"renamed"});
    EXPECT_EQ(m.x->output(0).get_names(), (TensorNames{"x"}));
}

// The map keys are input ports, found by name or by index. reshape(PartialShape) alone needs a
// single parameter, and the model with two throws.
TEST(Model, ReshapePropagatesShapes) {
    SmallModel m;
    m.model->reshape({{m.model->input("x"), PartialShape{4, 5}}, {m.model->input(1), PartialShape{4, 5}}});
    EXPECT_EQ(m.model->get_output_partial_shape(0), (PartialShape{4, 5}));
    EXPECT_EQ(m.x->get_partial_shape(), (PartialShape{4, 5}));

    auto p = test::parameter({2});
    Model single(OutputVector{std::make_shared<Sum>(OutputVector{p})->output(0)}, ParameterVector{p});
    single.reshape(PartialShape{-1, 8});
    EXPECT_EQ(single.get_output_partial_shape(0), (PartialShape{-1, 8}));
    EXPECT_THROW(m.model->reshape(PartialShape{1}), Exception);  // two inputs

    auto v = std::make_shared<op::util::Variable>(op::util::VariableInfo{{2}, element::f32, "v"});
    single.add_variables({v});
    // The second map reshapes variables by id.
    single.reshape(std::map<Output<Node>, PartialShape>{}, {{"v", PartialShape{9}}});
    EXPECT_EQ(v->get_info().data_shape, (PartialShape{9}));
}

// snapshot records each output's element type and shape text plus its first dimension's symbol,
// then x's shape and the variable's shape. A rollback must bring back all of them, symbols
// included.
TEST(Model, FailedReshapeLeavesTheModelExactlyAsItWas) {
    SmallModel m;
    auto symbol = std::make_shared<Symbol>();
    PartialShape symbolic{-1, 3};
    symbolic[0].set_symbol(symbol);
    m.x->set_partial_shape(symbolic);
    m.y->set_partial_shape({2, 3});
    m.model->validate_nodes_and_infer_types();
    auto v = std::make_shared<op::util::Variable>(op::util::VariableInfo{{1}, element::f32, "v"});
    m.model->add_variables({v});

    auto snapshot = [&] {
        std::vector<std::pair<std::string, std::shared_ptr<Symbol>>> state;
        for (const auto& op : m.model->get_ordered_ops())
            for (size_t i = 0; i < op->get_output_size(); ++i) {
                const PartialShape& shape = op->get_output_partial_shape(i);
                state.emplace_back(op->get_output_element_type(i).to_string() + shape.to_string(),
                                   shape.size() > 0 ? shape[0].get_symbol() : nullptr);
            }
        state.emplace_back(m.x->get_partial_shape().to_string(), m.x->get_partial_shape()[0].get_symbol());
        state.emplace_back(v->get_info().data_shape.to_string(), nullptr);
        return state;
    };
    const auto before = snapshot();
    // x comes first in the order, so entry 0 is x's output, which carries the symbol.
    ASSERT_EQ(before[0].second, symbol);

    // Validation fails downstream (the limit is 4) after the parameters and variable changed.
    EXPECT_THROW(m.model->reshape({{m.model->input(0), PartialShape{9, 3}}, {m.model->input(1), PartialShape{9, 3}}},
                                  {{"v", PartialShape{7}}}),
                 NodeValidationFailure);
    EXPECT_EQ(snapshot(), before);

    // Refused before anything changes: a port that is no input, an unknown variable.
    EXPECT_THROW(m.model->reshape({{m.sum->output(0), PartialShape{1, 3}}}), Exception);
    EXPECT_THROW(m.model->reshape({{m.model->input(0), PartialShape{1, 3}}}, {{"w", PartialShape{1}}}), Exception);
    EXPECT_EQ(snapshot(), before);
}

TEST(Model, AddOutput) {
    SmallModel m;
    Model& model = *m.model;
    // An existing result is returned as it is.
    EXPECT_EQ(model.add_output(m.limit->output(0)), m.result->output(0));
    EXPECT_EQ(model.add_output(m.result->output(0)), m.result->output(0));
    EXPECT_EQ(model.get_results().size(), 1u);

    m.sum->output(0).set_names({"s"});
    // A tensor name, or a friendly name plus a port, both reach the same value. The second call
    // returns the first new output instead of adding another.
    const Output<Node> by_name = model.add_output("s");
    EXPECT_EQ(model.get_results().size(), 2u);
    EXPECT_EQ(by_name.get_node()->input_value(0), m.sum->output(0));
    EXPECT_EQ(model.add_output(m.sum->get_friendly_name(), 0), by_name);  // by operation name
    // The new Result shows the tensor names of the value it consumes.
    EXPECT_EQ(model.add_output(m.y->output(0)).get_names(), (TensorNames{"y"}));
    EXPECT_EQ(model.get_results().size(), 3u);

    const std::vector<std::pair<std::string, std::function<void()>>> errors = {
        {"Tensor name nope was not found.", [&] { model.add_output("nope"); }},
        {"Port 0 for operation with name nope was not found.", [&] { model.add_output("nope", 0); }},
        {"Output index 3 is out of range for operation x", [&] { model.add_output("x", 3); }},
        {"the node is not in the model", [&] { model.add_output(test::parameter()->output(0)); }},
    };
    for (const auto& [expected, call] : errors)
        expect_error(call, expected);
}

namespace {
// A Meta whose content is the fixed map {level: 3}, which rt_info path lookups read through.
class LazySection : public Meta {
public:
    const AnyMap& as_map() const override { return m_map; }
    AnyMap m_map{{"level", Any(3)}};
};
}  // namespace

TEST(Model, NestedRuntimeInformation) {
    SmallModel m;
    Model& model = *m.model;
    // A path written with separate names and a path given as a vector both create the intermediate
    // maps they need.
    model.set_rt_info(5, "a", "b", "c");
    model.set_rt_info(std::string("7"), std::vector<std::string>{"a", "d"});
    model.get_rt_info()["lazy"] = std::shared_ptr<Meta>(std::make_shared<LazySection>());

    EXPECT_EQ(model.get_rt_info<int>("a", "b", "c"), 5);
    // The value is stored as the string "7" and read back as the int 7.
    EXPECT_EQ(model.get_rt_info<int>(std::vector<std::string>{"a", "d"}), 7);  // read from its text
    EXPECT_EQ(model.get_rt_info("a", "b", "c").as<int>(), 5);
    EXPECT_EQ(model.get_rt_info<AnyMap>("a", "b").size(), 1u);
    EXPECT_EQ(model.get_rt_info<int>("lazy", "level"), 3);
    EXPECT_TRUE(model.has_rt_info("a", "b", "c"));
    EXPECT_TRUE(model.has_rt_info("lazy", "level"));
    // An empty path names the root, so it exists. A path that goes past the int stored at c does
    // not.
    EXPECT_TRUE(model.has_rt_info(std::vector<std::string>{}));
    EXPECT_FALSE(model.has_rt_info("b"));
    EXPECT_FALSE(model.has_rt_info("a", "b", "c", "d"));  // c holds no map

    const std::string missing = error_message([&] { model.get_rt_info("a", "x"); });
    EXPECT_NE(missing.find("Check 'rt_info.find(name) != rt_info.end()' failed"), std::string::npos);
    EXPECT_NE(missing.find("Cannot get runtime attribute. Path to runtime attribute is incorrect."), std::string::npos);
    EXPECT_THROW(model.get_rt_info("a", "b", "c", "d"), AssertFailure);
    EXPECT_THROW(model.set_rt_info(1, "a", "b", "c", "d"), Exception);  // c holds no map
    // Writing with an empty path throws.
    EXPECT_THROW(model.set_rt_info(1, std::vector<std::string>{}), Exception);

    // Writing below a Meta value turns it into its map.
    model.set_rt_info(4, "lazy", "other");
    // The Meta's entry keeps its value in the new map, next to the new key.
    EXPECT_TRUE(model.get_rt_info().at("lazy").is<AnyMap>());
    EXPECT_EQ(model.get_rt_info<int>("lazy", "level"), 3);
    EXPECT_EQ(model.get_rt_info<int>("lazy", "other"), 4);
}

// Unnamed tensors get names from their producers. p is named "data", but "data" is already taken
// inside the model, so p becomes "data_1".
TEST(Model, AutomaticTensorNames) {
    auto p = test::parameter();
    p->set_friendly_name("data");
    auto q = test::parameter();
    q->set_friendly_name("data_copy");
    auto taken = std::make_shared<Sum>(OutputVector{q});
    taken->output(0).set_names({"data"});  // "data" is taken inside the model
    auto fork = std::make_shared<Fork>(std::make_shared<Sum>(OutputVector{p, taken}), 2);
    fork->set_friendly_name("fork");
    auto model = std::make_shared<Model>(OutputVector{fork->output(0), fork->output(1), taken},
                                         ParameterVector{p, q});

    // Outputs without names become "<operation name>:<port>", such as "fork:0". An output that
    // already has a name keeps it. The explicit {1: second} wins over the automatic name.
    util::set_tensors_names(AutoTag{}, *model, {{1, {"second"}}}, {});
    EXPECT_EQ(model->input(0).get_names(), (TensorNames{"data_1"}));
    EXPECT_EQ(model->input(1).get_names(), (TensorNames{"second"}));
    EXPECT_EQ(model->output(0).get_names(), (TensorNames{"fork:0"}));
    EXPECT_EQ(model->output(1).get_names(), (TensorNames{"fork:1"}));
    EXPECT_EQ(model->output(2).get_names(), (TensorNames{"data"}));  // named already
    EXPECT_EQ(model->input("data_1").get_node(), p.get());

    // Without AutoTag, only the listed indices are set: output 2 becomes "last". Input index 5 is
    // past the 2 inputs, so it throws.
    util::set_tensors_names(*model, {}, {{2, {"last"}}});
    EXPECT_EQ(model->output(2).get_names(), (TensorNames{"last"}));
    EXPECT_THROW(util::set_tensors_names(*model, {{5, {"x"}}}), Exception);
}
