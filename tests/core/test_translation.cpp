// The translation layer the front ends share: the lookup of a node's conversion (extensions last
// added first, a front end's filter, built-in translators from a map or an opset-keyed lookup),
// the framework-node fallback of the three conversion modes, and the conversion of bodies into
// the core's If with the outer values they read.
#include <gtest/gtest.h>

#include <optional>

#include "error_checks.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/frontend/body.hpp"
#include "quorvix/frontend/framework_fallback.hpp"
#include "quorvix/frontend/translation.hpp"
#include "quorvix/op/add.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/multiply.hpp"
#include "quorvix/op/result.hpp"

using namespace qx;
using namespace qx::frontend;

namespace {

// Minimal context for a node of type Relu that has no attributes: every name yields an empty Any.
class Context : public NodeContext {
public:
    Context() : NodeContext("Relu") {}
    Any get_raw_attribute(const std::string&) const override { return {}; }
};

// Every converter answers with one constant holding its mark, so a test sees which one ran.
OutputVector marked(int64_t mark) { return {op::v0::Constant::create(element::i64, Shape{}, {mark})->output(0)}; }
// Reads the mark back from the first output, which must be a constant made by marked.
int64_t mark_of(const OutputVector& outputs) {
    return as_type_ptr<op::v0::Constant>(outputs.at(0).get_node_shared_ptr())->cast_vector<int64_t>().at(0);
}
CreatorFunction converter(int64_t mark) {
    return [mark](const NodeContext&) { return marked(mark); };
}

// A generic ConversionExtension. The lookup test's holder takes both this kind and the pytorch
// kind made by own.
Extension::Ptr generic(int64_t mark, const std::string& op_type = "Relu") {
    return std::make_shared<ConversionExtension>(op_type, converter(mark));
}
Extension::Ptr own(int64_t mark) { return std::make_shared<pytorch::ConversionExtension>("Relu", converter(mark)); }
// A converter that only fills named outputs. The lookup case shows it does not serve this lookup,
// which falls back to the extension added before it.
Extension::Ptr named_only() {
    return std::make_shared<ConversionExtension>("Relu", CreatorFunctionNamed([](const NodeContext&) {
                                                     return NamedOutputs{};
                                                 }));
}

// The built-in translator answers with mark 0, so a result of 0 means no extension served.
const TranslatorMap<Context> built_in{{"Relu", [](const Context&) { return marked(0); }}};

struct LookupCase {
    const char* what;
    std::vector<Extension::Ptr> extensions;
    ExtensionFilter accepts;
    std::optional<int64_t> mark;  // nullopt: nothing serves the node
    // Whether the chosen translator came from an extension rather than the built-in map.
    bool by_extension;
};

}  // namespace

TEST(Translation, LookupTakesTheLastAddedServingExtensionThenTheBuiltIn) {
    // Runs each candidate's converter and rejects the one answering 2. The cast assumes every
    // candidate is a generic ConversionExtension, as in the filtered case.
    const auto not_mark_2 = [](const ConversionExtensionBase& e) {
        return mark_of(dynamic_cast<const ConversionExtension&>(e).get_converter()(Context())) != 2;
    };
    // The last added serving extension wins whatever its kind. An extension for another type is
    // ignored, and a filtered-out one gives way to the next older one.
    const std::vector<LookupCase> cases{
        {"built-in alone", {}, {}, 0, false},
        {"generic, then own kind", {generic(1), own(2)}, {}, 2, true},
        {"own kind, then generic", {own(2), generic(1)}, {}, 1, true},
        {"another operation type", {generic(1, "Elu")}, {}, 0, false},
        {"filtered out", {generic(1), generic(2)}, not_mark_2, 1, true},
        {"outputs by name only", {generic(1), named_only()}, {}, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExtensionHolder holder(pytorch::ConversionExtension::get_type_info_static());
        for (const auto& extension : c.extensions)
            ASSERT_TRUE(holder.add(extension));
        const auto found = find_conversion<pytorch::ConversionExtension, Context>("Relu", holder, built_in, c.accepts);
        ASSERT_TRUE(found);
        EXPECT_EQ(mark_of(found.translator(Context())), *c.mark);
        EXPECT_EQ(found.by_extension, c.by_extension);
        // In the filtered case the newest extension answers 2, since this lookup applies no
        // filter.
        EXPECT_EQ(mark_of(find_translator<pytorch::ConversionExtension>("Relu", holder, built_in)(Context())),
                  c.accepts ? 2 : *c.mark);  // the plain lookup has no filter
    }
}

// ONNX keys its translators by operator-set version: a lookup function stands for the map.
TEST(Translation, BuiltInLookupMayDependOnTheNodesOpset) {
    using Pointer = OutputVector (*)(const Context&);
    const Pointer old_form = [](const Context&) { return marked(7); };
    const Pointer new_form = [](const Context&) { return marked(13); };
    // An empty holder, so only the lookup function can serve.
    const ExtensionHolder none(ConversionExtension::get_type_info_static());
    for (const auto& [opset, op_type, mark] : std::vector<std::tuple<int, std::string, int64_t>>{
             {9, "Relu", 7}, {13, "Relu", 13}, {13, "Elu", -1}}) {
        // The init-capture copies opset out of the structured binding. Relu below opset 13 gets
        // the old form, from 13 the new one, and any other type null.
        const auto lookup = [&, opset = opset](const std::string& type) -> Pointer {
            return type != "Relu" ? nullptr : opset < 13 ? old_form : new_form;
        };
        const auto found = find_conversion<ConversionExtension, Context>(op_type, none, lookup);
        // A null pointer from the lookup makes the result false; mark -1 stands for that case.
        EXPECT_EQ(static_cast<bool>(found), mark >= 0) << op_type << " at " << opset;
        if (found) {
            EXPECT_EQ(mark_of(found.translator(Context())), mark);
        }
    }
}

TEST(Translation, TensorMapNamesAValueReadBeforeItIsMade) {
    TensorMap<size_t> values;
    values.set(3, marked(1).at(0));
    EXPECT_TRUE(values.contains(3));
    // at on a key never set throws GeneralFailure, whose message names the key.
    EXPECT_THROW(values.at(4), GeneralFailure);
    test::expect_error([&] { values.at(4); }, "reads value 4 before any node produces it");
}

namespace {

// A framework node with no inputs and the given number of outputs, standing for a node left
// untranslated.
std::shared_ptr<FrameworkNode> kept_node(const std::string& op_type, size_t outputs = 1) {
    return std::make_shared<FrameworkNode>(OutputVector{}, outputs, op_type);
}

// Throws one of four kinds of failure, so the fallback tests can see how each kind is treated.
[[noreturn]] void fail_with(const std::string& kind) {
    if (kind == "conversion")
        FRONT_END_OP_CONVERSION_CHECK(false, "no rule");
    if (kind == "general")
        FRONT_END_THROW("bad input");
    if (kind == "core")
        QX_THROW("core check");
    // A std::logic_error, belonging to neither the front end nor the core.
    throw std::logic_error("not ours");
}

}  // namespace

TEST(FrameworkFallback, FullModeNamesEveryKeptTypeOnce) {
    for (const auto mode : {ConversionMode::full, ConversionMode::partial, ConversionMode::decode}) {
        FrameworkFallback fallback(mode);
        // Only decode mode skips translation.
        EXPECT_EQ(fallback.translates(), mode != ConversionMode::decode);
        // keep returns the kept node's outputs, two here.
        EXPECT_EQ(fallback.keep("zeta.B", kept_node("zeta.B", 2)).size(), 2u);
        fallback.keep("A", kept_node("A"));
        fallback.keep("zeta.B", kept_node("zeta.B", 2));
        EXPECT_EQ(fallback.kept(), 3u);
        const std::string message = test::error_message([&] { fallback.check_complete(); });
        // Only full mode fails on kept nodes; the other modes complete without a message.
        if (mode != ConversionMode::full) {
            EXPECT_EQ(message, "");
            continue;
        }
        EXPECT_THROW(fallback.check_complete(), OpConversionFailure);
        // A is listed before zeta.B although zeta.B was kept first.
        EXPECT_THAT(message,
                    ::testing::HasSubstr("Model wasn't fully converted. Failed operations detailed log:\n"
                                         "-- A with a message:\nNo conversion rule found for this operation\n"
                                         "-- zeta.B with a message:\nNo conversion rule found for this operation"));
        EXPECT_EQ(message.find("zeta.B"), message.rfind("zeta.B"));
    }
}

TEST(FrameworkFallback, PartialModeKeepsWhatFailsToTranslate) {
    struct Case {
        ConversionMode mode;
        const char* failure;
        bool kept_before;  // a node of type "Lost" was kept earlier
        const char* outcome;  // "kept", or the text of the failure that reaches the caller
    };
    // In partial mode, conversion and core failures are absorbed as nullopt, while general
    // front-end failures and foreign exceptions pass through. In full mode every failure passes
    // through. A core failure after an earlier kept node reports the kept-node log instead of its
    // own text.
    const std::vector<Case> cases{
        {ConversionMode::partial, "conversion", false, "kept"},
        {ConversionMode::partial, "core", false, "kept"},
        {ConversionMode::partial, "general", false, "bad input"},
        {ConversionMode::partial, "other", false, "not ours"},
        {ConversionMode::full, "conversion", false, "no rule"},
        {ConversionMode::full, "core", false, "core check"},
        {ConversionMode::full, "core", true, "-- Lost with a message"},
        {ConversionMode::full, "general", true, "bad input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.failure) + (c.mode == ConversionMode::full ? " in full mode" : " in partial mode"));
        FrameworkFallback fallback(c.mode);
        if (c.kept_before)
            fallback.keep("Lost", kept_node("Lost"));
        // A converter that succeeds passes its outputs through in every mode.
        EXPECT_EQ(fallback.attempt([] { return marked(5); }).value().size(), 1u);
        // Starts holding a value, so an attempt that returns nullopt shows as an emptied optional.
        std::optional<OutputVector> outputs = marked(1);
        std::string message;
        try {
            outputs = fallback.attempt([&]() -> OutputVector { fail_with(c.failure); });
        } catch (const std::exception& e) {
            message = e.what();
        }
        if (std::string(c.outcome) == "kept")
            EXPECT_FALSE(outputs.has_value());
        else
            EXPECT_THAT(message, ::testing::HasSubstr(c.outcome));
    }
}

// The branches of an If read x of the enclosing graph (twice: one parameter) and a constant
// (copied into the body), and compute x * x or x + 10 as the condition says.
TEST(BodyScope, OuterValuesFeedTheBranchesOfAnIf) {
    const auto condition = std::make_shared<op::v0::Parameter>(element::boolean, PartialShape{});
    const auto x = std::make_shared<op::v0::Parameter>(element::f32, PartialShape{2});
    const auto ten = op::v0::Constant::create(element::f32, Shape{2}, {10.f, 10.f});

    BodyScope then_scope;
    // Asking for x twice in one scope gives a single parameter, named x as given.
    const auto square =
        std::make_shared<op::v1::Multiply>(then_scope.outer_value(x, "x"), then_scope.outer_value(x, "x"));
    const Body then_body = then_scope.make_body({}, {std::make_shared<op::v0::Result>(square)});
    BodyScope else_scope;
    // A constant is copied into the body instead of becoming a parameter, so else_body's outer
    // list holds only x.
    const auto ten_in_body = else_scope.outer_value(ten);
    const auto sum = std::make_shared<op::v1::Add>(else_scope.outer_value(x), ten_in_body);
    const Body else_body = else_scope.make_body({}, {std::make_shared<op::v0::Result>(sum)});

    ASSERT_EQ(then_body.model->get_parameters().size(), 1u);
    EXPECT_EQ(then_body.model->get_parameters()[0]->get_friendly_name(), "x");
    EXPECT_EQ(then_body.outer, OutputVector{x->output(0)});
    EXPECT_EQ(else_body.outer, OutputVector{x->output(0)});
    EXPECT_NE(ten_in_body.get_node(), ten.get());
    EXPECT_TRUE(as_type_ptr<op::v0::Constant>(ten_in_body.get_node_shared_ptr()));

    const auto node = std::make_shared<op::v8::If>(condition);
    node->set_then_body(then_body.model);
    node->set_else_body(else_body.model);
    // Connects the outer values read by both bodies to the If node's inputs.
    set_outer_inputs(*node, then_body, else_body);
    const auto out = node->set_output(then_body.model->get_results()[0], else_body.model->get_results()[0]);
    node->validate_and_infer_types();
    // condition and x are the model's parameters; the constant lives inside the else body.
    const Model model(OutputVector{out}, ParameterVector{condition, x});

    Tensor input(element::f32, Shape{2});
    input.data<float>()[0] = 3.f;
    input.data<float>()[1] = -2.f;
    for (const bool take_then : {true, false}) {
        Tensor flag(element::boolean, Shape{});
        flag.data<bool>()[0] = take_then;
        TensorVector outputs;
        model.evaluate(outputs, {flag, input});
        // With x = {3, -2}, the then branch gives {9, 4} and the else branch {13, 8}.
        const std::vector<float> expected = take_then ? std::vector<float>{9.f, 4.f} : std::vector<float>{13.f, 8.f};
        EXPECT_EQ(std::vector<float>(outputs.at(0).data<float>(), outputs.at(0).data<float>() + 2), expected);
    }
}
