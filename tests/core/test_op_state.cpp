// State: ReadValue and Assign over variables, with values kept in a variable context across
// evaluations.

#include <gtest/gtest.h>

#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/core/ir_reader.hpp"
#include "quorvix/core/serialize.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/op/assign.hpp"
#include "quorvix/op/concat.hpp"
#include "quorvix/op/read_value.hpp"
#include "quorvix/op/util/variable_context.hpp"
#include "shape_ops_test_util.hpp"

using namespace qx;
using namespace qx::test;
using op::util::Variable;
using op::util::VariableContext;
using op::util::VariableInfo;
using op::v0::Concat;
using op::v0::Constant;
using op::v6::Assign;
using op::v6::ReadValue;

namespace {

// Wraps the shape, element type and id into one VariableInfo and shares it as a Variable. The id
// is the name that error messages quote, as in "Variable 'open' has no value".
std::shared_ptr<Variable> variable(const PartialShape& shape, const element::Type& type, const std::string& id) {
    return std::make_shared<Variable>(VariableInfo{shape, type, id});
}

// A model whose variable remembers every value given: history = concat(history, x).
struct HistoryModel {
    // x holds one f32 element, so each evaluation adds exactly one value to the history.
    std::shared_ptr<op::v0::Parameter> x = param(element::f32, PartialShape{1});
    // Shape {-1} is one dimension of any length, so the stored history can grow by one element per
    // evaluation and still fit the variable.
    std::shared_ptr<Variable> history = variable(PartialShape{-1}, element::f32, "history");
    // The initial value is an empty f32 constant of shape {0}. When there is no stored value, the
    // read yields this empty tensor and the concat returns just x.
    std::shared_ptr<ReadValue> read =
        std::make_shared<ReadValue>(std::make_shared<Constant>(element::f32, Shape{0}, std::vector<float>{}), history);
    // Joins along axis 0: a stored history of length n plus x gives length n+1. For example, {1,
    // 2} and 3 give {1, 2, 3}.
    std::shared_ptr<Concat> grown = std::make_shared<Concat>(OutputVector{read, x}, 0);
    // Assign writes the grown tensor back into history. Nothing consumes its result, so it goes to
    // the Model in the sink list rather than among the outputs.
    std::shared_ptr<Assign> assign = std::make_shared<Assign>(grown, history);
    // The only output is grown, the full history after the current step, and x is the only
    // parameter.
    std::shared_ptr<Model> model = std::make_shared<Model>(OutputVector{grown}, SinkVector{assign}, ParameterVector{x});

    // Runs one evaluation with x set to value in the given context and returns output 0 as floats.
    // Earlier values show up only when the context carries a VariableContext.
    std::vector<float> step(float value, EvaluationContext& context) const {
        TensorVector outputs;
        model->evaluate(outputs, {tensor(element::f32, {1}, std::vector<float>{value})}, context);
        return values_of<float>(outputs.at(0));
    }
};

}  // namespace

// The model finds history through its ReadValue and Assign, and evaluations that share one
// VariableContext accumulate values.
TEST(State, ValuesLastAcrossEvaluationsOfOneContext) {
    HistoryModel m;
    EXPECT_EQ(m.model->get_variables(), VariableVector{m.history});
    EXPECT_EQ(m.model->get_sinks().size(), 1u);

    // Putting the VariableContext under variable_context_key is what lets a ReadValue see what the
    // previous Assign stored.
    auto variables = std::make_shared<VariableContext>();
    EvaluationContext context{{op::util::variable_context_key, variables}};
    // The first step has no stored value, so the read gives the empty initial value and the output
    // is {1}. The next two steps extend it to {1, 2} and {1, 2, 3}.
    EXPECT_EQ(m.step(1, context), std::vector<float>{1});
    EXPECT_EQ(m.step(2, context), (std::vector<float>{1, 2}));
    EXPECT_EQ(m.step(3, context), (std::vector<float>{1, 2, 3}));
    // The stored value is a copy: the caller's outputs cannot change it.
    const auto value = variables->get_variable_value(m.history);
    // value is a handle taken from the context. It is used again below to set the state from
    // outside.
    ASSERT_TRUE(value);
    EXPECT_EQ(values_of<float>(value->get_state()), (std::vector<float>{1, 2, 3}));

    // A reset value starts from the initial value again; so does an evaluation without a context.
    variables->reset_variable_context();
    // After reset_variable_context, the next read returns the initial value again, so step 4 gives
    // {4}.
    EXPECT_EQ(m.step(4, context), std::vector<float>{4});
    // An EvaluationContext without the key keeps nothing between calls, so steps 5 and 6 each see
    // only the initial value. They leave context untouched, and step 7 continues from {4} to {4,
    // 7}.
    EvaluationContext stateless;
    EXPECT_EQ(m.step(5, stateless), std::vector<float>{5});
    EXPECT_EQ(m.step(6, stateless), std::vector<float>{6});
    EXPECT_EQ(m.step(7, context), (std::vector<float>{4, 7}));

    // A state set from outside is what the next ReadValue gives.
    value->set_state(tensor(element::f32, {2}, std::vector<float>{10, 20}));
    // The read returns the externally set {10, 20} and the concat appends 8. So the handle taken
    // before the reset still belongs to the context.
    EXPECT_EQ(m.step(8, context), (std::vector<float>{10, 20, 8}));
}

// Without an initial value input, the output type and shape come from the variable. With nothing
// stored, the read yields zeros of the variable's static shape, so {2} of i32 gives {0, 0}.
TEST(State, ReadValueWithoutInitialValueStartsFromZeros) {
    auto counter = variable(PartialShape{2}, element::i32, "counter");
    auto read = std::make_shared<ReadValue>(counter);
    EXPECT_EQ(read->get_output_element_type(0), element::i32);
    EXPECT_EQ(read->get_output_partial_shape(0), PartialShape{2});
    EXPECT_EQ(values_of<int32_t>(run(read)), (std::vector<int32_t>{0, 0}));
    // A variable without a static shape has no zeros to give.
    auto open = std::make_shared<ReadValue>(variable(PartialShape{-1}, element::f32, "open"));
    expect_error([&] { run(open); }, "Variable 'open' has no value");
}

// An initial value or assigned value must have the variable's element type and a compatible shape.
// A dynamic dimension matches any length: [2,3] would fit [2,?], but [3,3] and [2] do not.
TEST(State, ValidationAgainstTheVariable) {
    auto v = variable(PartialShape{2, -1}, element::f32, "v");
    expect_error([&] { std::make_shared<ReadValue>(param(element::i32, PartialShape{2, 3}), v); },
                 "The initial value's element type i32 does not match the type f32 of variable 'v'");
    expect_error([&] { std::make_shared<ReadValue>(param(element::f32, PartialShape{3, 3}), v); },
                 "The initial value's shape [3,3] does not fit the shape [2,?] of variable 'v'");
    expect_error([&] { std::make_shared<Assign>(param(element::f32, PartialShape{2}), v); },
                 "The value's shape [2] does not fit the shape [2,?] of variable 'v'");
    expect_error([&] { std::make_shared<Assign>(param(element::f16, PartialShape{2, 1}), v); },
                 "The value's element type f16 does not match the type f32 of variable 'v'");
    // A null variable is refused when Assign is built. A default-constructed ReadValue fails only
    // when its variable id is asked for.
    expect_error([&] { std::make_shared<Assign>(param(element::f32, PartialShape{2}), nullptr); },
                 "Assign has no variable");
    expect_error([] { ReadValue().get_variable_id(); }, "The ReadValue operation has no variable");

    // A dynamic variable type takes the initial value's.
    auto any = variable(PartialShape::dynamic(), element::dynamic, "any");
    auto read = std::make_shared<ReadValue>(param(element::u8, PartialShape{4}), any);
    EXPECT_EQ(read->get_output_element_type(0), element::u8);
    EXPECT_EQ(read->get_variable_id(), "any");
}

TEST(State, OperationsFoundByModelsAndOpsets) {
    // An Assign created by name from opset 6 is both a Sink and a VariableExtension.
    auto assign = get_opset(6).create("Assign");
    EXPECT_TRUE(is_type<op::Sink>(assign));
    EXPECT_TRUE(dynamic_cast<op::util::VariableExtension*>(assign.get()));
    // Creating ReadValue by name in opset 16 gives the v6 class, and opset 5 does not list it at
    // all.
    EXPECT_EQ(get_opset(16).create("ReadValue")->get_type_info(), ReadValue::get_type_info_static());
    EXPECT_FALSE(get_opset(5).contains_type("ReadValue"));

    // A cloned model has its own variable, used by its own ReadValue and Assign.
    HistoryModel m;
    // The clone's variable is a different object with equal VariableInfo, and the clone's Assign
    // refers to that new variable, not the original.
    const auto clone = m.model->clone();
    ASSERT_EQ(clone->get_variables().size(), 1u);
    const auto cloned = clone->get_variables()[0];
    EXPECT_NE(cloned, m.history);
    EXPECT_EQ(cloned->get_info(), m.history->get_info());
    auto cloned_assign = std::dynamic_pointer_cast<Assign>(clone->get_sinks().at(0));
    ASSERT_TRUE(cloned_assign);
    EXPECT_EQ(cloned_assign->get_variable(), cloned);
}

namespace {

// Records attribute names; sets "variable_type" and "variable_shape" when asked.
class Recorder : public AttributeVisitor {
public:
    using AttributeVisitor::on_adapter;
    // Records every non-string attribute name. With set on, an attribute whose adapter is a
    // PartialShape adapter is replaced by {4}, and other adapter types are left alone.
    void on_adapter(const std::string& name, ValueAccessor<void>& adapter) override {
        names.push_back(name);
        if (auto* shape = dynamic_cast<AttributeAdapter<PartialShape>*>(&adapter); shape && set)
            shape->set(PartialShape{4});
    }
    // Records string attribute names and, with set on, overwrites them with "i8".
    void on_adapter(const std::string& name, ValueAccessor<std::string>& adapter) override {
        names.push_back(name);
        if (set)
            adapter.set("i8");
    }
    // Attribute names in the order the node visits them.
    std::vector<std::string> names;
    // Left false, the visitor only records and changes nothing.
    bool set = false;
};

}  // namespace

TEST(State, AttributesNameTheVariable) {
    auto v = variable(PartialShape{2}, element::f32, "v");
    auto read = std::make_shared<ReadValue>(v);
    Recorder recorder;
    read->visit_attributes(recorder);
    // ReadValue exposes the variable's id, type and shape, in that order.
    EXPECT_EQ(recorder.names, (std::vector<std::string>{"variable_id", "variable_type", "variable_shape"}));
    // Setting the information through the visitor updates the variable itself.
    Recorder setter;
    setter.set = true;
    read->visit_attributes(setter);
    // Visiting with set on changed the shared Variable v itself: it now has shape {4} and type i8,
    // and its id is still "v".
    EXPECT_EQ(v->get_info(), (VariableInfo{PartialShape{4}, element::i8, "v"}));

    Recorder assign_recorder;
    Assign().visit_attributes(assign_recorder);
    // Assign exposes only the variable id.
    EXPECT_EQ(assign_recorder.names, std::vector<std::string>{"variable_id"});
}

TEST(State, StatefulModelRoundTripsThroughIRFiles) {
    HistoryModel m;
    std::ostringstream xml, bin;
    // The model goes out as XML text plus a binary stream and comes back through read_ir. The
    // restored model must keep one variable with equal info and one sink.
    serialize(*m.model, xml, bin);
    const std::string bytes = bin.str();
    // The binary stream is copied byte for byte into a u8 tensor of the same length, which read_ir
    // takes as the weights.
    Tensor weights(element::u8, Shape{bytes.size()});
    std::copy(bytes.begin(), bytes.end(), static_cast<char*>(weights.data()));
    const auto back = read_ir(xml.str(), weights);
    ASSERT_EQ(back->get_variables().size(), 1u);
    EXPECT_EQ(back->get_variables()[0]->get_info(), m.history->get_info());
    ASSERT_EQ(back->get_sinks().size(), 1u);

    auto variables = std::make_shared<VariableContext>();
    EvaluationContext context{{op::util::variable_context_key, variables}};
    TensorVector outputs;
    // Two evaluations share one context. outputs is reused, so only the last result is checked,
    // and {1, 2} shows that the restored ReadValue and Assign share the variable.
    for (float value : {1.0f, 2.0f})
        back->evaluate(outputs, {tensor(element::f32, {1}, std::vector<float>{value})}, context);
    EXPECT_EQ(values_of<float>(outputs.at(0)), (std::vector<float>{1, 2}));
}
