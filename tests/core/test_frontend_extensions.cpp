// Front-end extensions in the core: how a front end sorts the extensions it is given (by type
// information, taking generic and own-framework conversions only), the framework kinds, the PyTorch
// operation extension that reads attributes from constant inputs, the text split of target names,
// and the typed attribute read of NodeContext.
#include <gtest/gtest.h>

#include "quorvix/base/element_type.hpp"
#include "quorvix/core/op_extension.hpp"
#include "quorvix/frontend/extension/holder.hpp"
#include "quorvix/frontend/extension/op.hpp"
#include "quorvix/frontend/node_context.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/parameter.hpp"
#include "error_checks.hpp"

using namespace qx;
using namespace qx::frontend;

namespace {

// Another framework's conversion kind, which the ONNX front end must not take.
class ForeignConversion : public ConversionExtensionBase {
public:
    // The name follows the frontend::<framework>::ConversionExtension pattern, but for a framework
    // no front end claims. HolderSortsByKind shows it is refused even though it derives from
    // ConversionExtensionBase.
    QX_RTTI("frontend::foreign::ConversionExtension", "0", ConversionExtensionBase)
    ForeignConversion() : ConversionExtensionBase("Relu") {}
};

// Holds one attribute, `code`, that its framework stores as a type code: 1 is f32.
class CodeContext : public NodeContext {
public:
    CodeContext() : NodeContext("Op") {}
    // Only "code" has a raw value, int64 1. Any other name gives an empty Any, which get_attribute
    // turns into the given default or a GeneralFailure.
    Any get_raw_attribute(const std::string& name) const override { return name == "code" ? Any(int64_t{1}) : Any(); }
    // Turns a raw value into the requested type: a request for element::Type yields f32 whatever
    // the raw value is, and every other type gets the raw value unchanged.
    Any adapt_value(const Any& data, const std::type_info& type) const override {
        return type == typeid(element::Type) ? Any(element::f32) : data;
    }
};

// Positional inputs, no attributes; constant inputs give their values as a list of int64.
class InputsContext : public NodeContext {
public:
    explicit InputsContext(OutputVector inputs) : NodeContext("aten::cat"), m_inputs(std::move(inputs)) {}
    size_t get_input_size() const override { return m_inputs.size(); }
    // at() throws out_of_range for an index past the end. A negative idx becomes a huge size_t and
    // also throws.
    Output<Node> get_input(int idx) const override { return m_inputs.at(static_cast<size_t>(idx)); }
    Any get_values_from_const_input(int idx) const override {
        // Only Constant inputs give a value, namely their first element as int64. A Parameter
        // input gives an empty Any.
        const auto constant = std::dynamic_pointer_cast<op::v0::Constant>(get_input(idx).get_node_shared_ptr());
        return constant ? Any(constant->cast_vector<int64_t>().at(0)) : Any();
    }
    // With no attributes, every attribute must come either from a constant input (name map) or
    // from the value map.
    Any get_raw_attribute(const std::string&) const override { return {}; }

private:
    OutputVector m_inputs;
};

Output<Node> parameter(const Shape& shape) { return std::make_shared<op::v0::Parameter>(element::f32, shape); }
Output<Node> scalar(int64_t value) { return op::v0::Constant::create(element::i64, Shape{}, {value}); }

}  // namespace

TEST(FrontEndExtensions, FrameworkKindsAreTakenByTheirOwnFrontEndOnly) {
    using TorchOp = OpExtensionBase<pytorch::ConversionExtension>;
    const std::vector<std::pair<ConversionExtensionBase::Ptr, std::string>> kinds{
        {std::make_shared<pytorch::ConversionExtension>("A", CreatorFunction()), "pytorch"},
        {std::make_shared<TorchOp>("Abs", "A"), "pytorch"},
        {std::make_shared<tensorflow::ConversionExtension>("A", tensorflow::CreatorFunctionIndexed()), "tensorflow"},
        {std::make_shared<OpExtensionBase<tensorflow::ConversionExtension>>("Abs", "A"), "tensorflow"},
        {std::make_shared<onnx::ConversionExtension>("A", CreatorFunction()), "onnx"},
        {std::make_shared<onnx::OpExtension>("Abs", "A", "com.example"), "onnx"},
        {std::make_shared<paddle::ConversionExtension>("A", CreatorFunctionNamed()), "paddle"},
        {std::make_shared<OpExtensionBase<paddle::ConversionExtension>>("Abs", "A", std::vector<std::string>{"X"},
                                                                        std::vector<std::string>{"Out"}),
         "paddle"},
    };
    for (const auto& [extension, framework] : kinds) {
        const auto& info = extension->get_type_info();
        // Every kind, bare conversion or OpExtensionBase over it, reports the type name
        // frontend::<framework>::ConversionExtension, an empty version and ConversionExtensionBase
        // as its direct parent.
        EXPECT_EQ(std::string(info.name), "frontend::" + framework + "::ConversionExtension");
        EXPECT_EQ(info.get_version(), "");
        EXPECT_EQ(info.parent, &ConversionExtensionBase::get_type_info_static());
        EXPECT_EQ(extension->get_op_type(), "A");
        // A fresh PyTorch holder each round, so add returns true only for the two pytorch entries.
        ExtensionHolder torch_front_end(pytorch::ConversionExtension::get_type_info_static());
        EXPECT_EQ(torch_front_end.add(extension), framework == "pytorch") << info.name;
    }
    // kinds[5] is the ONNX OpExtension, whose third argument becomes its domain.
    EXPECT_EQ(std::dynamic_pointer_cast<onnx::ConversionExtension>(kinds[5].first)->get_domain(), "com.example");
}

TEST(FrontEndExtensions, TorchOpExtensionReadsAttributesFromConstantInputs) {
    using TorchOp = OpExtensionBase<pytorch::ConversionExtension>;
    // Runs the extension's converter on an InputsContext built from the given inputs.
    auto convert = [](const TorchOp& extension, const OutputVector& inputs) {
        return extension.get_converter()(InputsContext(inputs));
    };
    // aten::cat(a, b, dim): inputs from the mapped index on are not connected.
    const OutputVector cat{parameter({2, 3}), parameter({2, 3}), scalar(1), scalar(7)};
    // The name map takes axis from input 2, which is scalar 1. Inputs 2 and 3 are then left
    // unconnected, so Concat joins two [2, 3] tensors on axis 1, giving [2, 6].
    const auto joined = convert(TorchOp("opset1::Concat", "aten::cat", {{"axis", 2}}), cat);
    ASSERT_EQ(joined.size(), 1u);
    EXPECT_EQ(joined[0].get_node()->get_input_size(), 2u);
    EXPECT_EQ(joined[0].get_partial_shape(), PartialShape({2, 6}));
    // Without a name map every input is connected.
    const auto all = convert(TorchOp("Concat", "aten::cat", {}, {{"axis", Any(int64_t{0})}}),
                             {parameter({1, 3}), parameter({2, 3}), parameter({4, 3})});
    // With axis fixed at 0 by the value map, all three inputs are joined along rows: 1 + 2 + 4 =
    // 7, giving [7, 3].
    EXPECT_EQ(all[0].get_partial_shape(), PartialShape({7, 3}));

    // Mapping axis both by name and by value is accepted at construction; the error comes only
    // when the converter runs.
    const TorchOp both("Concat", "aten::cat", {{"axis", 2}}, {{"axis", Any(int64_t{0})}});
    qx::test::expect_error([&] { convert(both, cat); },
                           "For attribute axis both name mapping and value mapping are provided");
    qx::test::expect_error([&] { convert(TorchOp("Concat", "aten::cat"), cat); },
                           "\nValue for attribute \"axis\" is not set or mapping between framework and quorvix node");
    // An index the context cannot take is refused when the mapping is made, not narrowed.
    EXPECT_THROW(TorchOp("Concat", "aten::cat", {{"axis", size_t{1} << 32}}), std::overflow_error);
    EXPECT_NO_THROW(TorchOp("Concat", "aten::cat", {{"axis", size_t{INT32_MAX}}}));
}

TEST(FrontEndExtensions, HolderSortsByKind) {
    ExtensionHolder holder(onnx::ConversionExtension::get_type_info_static());
    const auto generic = std::make_shared<ConversionExtension>("A", CreatorFunction());
    const auto own = std::make_shared<onnx::ConversionExtension>("B", "com.example", CreatorFunction());
    // The library wrapper around generic is unwrapped, so conversions lists generic a second time.
    const auto library = std::make_shared<qx::detail::SOExtension>(generic, nullptr);
    EXPECT_TRUE(holder.add(generic));
    EXPECT_TRUE(holder.add(own));
    EXPECT_TRUE(holder.add(library));
    // A foreign conversion kind and a plain Extension are refused: add returns false and
    // conversions is unchanged.
    EXPECT_FALSE(holder.add(std::make_shared<ForeignConversion>()));
    EXPECT_FALSE(holder.add(std::make_shared<Extension>()));
    // Conversions keep the order in which they were added.
    EXPECT_EQ(holder.conversions(), (std::vector<ConversionExtensionBase::Ptr>{generic, own, generic}));

    std::vector<std::string> calls;
    holder.add(std::make_shared<ProgressReporterExtension>([&](float p, unsigned t, unsigned c) {
        // std::to_string(0.5f) gives "0.500000", and the first three characters are "0.5".
        calls.push_back(std::to_string(p).substr(0, 3) + "/" + std::to_string(t) + "/" + std::to_string(c));
    }));
    // With the last two callbacks null, send_error below adds nothing to calls, while send_event
    // prefixes the category "cat".
    holder.add(std::make_shared<TelemetryExtension>(
        "cat", [&](const std::string& c, const std::string& a, const std::string& l, int v) {
            calls.push_back(c + ":" + a + ":" + l + ":" + std::to_string(v));
        },
        nullptr, nullptr));
    holder.add(std::make_shared<DecoderTransformationExtension>([&](const std::shared_ptr<Model>&) {
        calls.push_back("transformed");
        return true;
    }));
    holder.report_progress(0.5f, 2, 1);
    holder.send_event("act", "lab", 3);
    holder.send_error("ignored without an error callback");
    // apply_transformations returns true here, the value the single transformation returns.
    EXPECT_TRUE(holder.apply_transformations(nullptr));
    // Each callback ran exactly once, in the order it was triggered.
    EXPECT_EQ(calls, (std::vector<std::string>{"0.5/2/1", "cat:act:lab:3", "transformed"}));
}

TEST(FrontEndExtensions, SplitByDelimiterKeepsEmptyPieces) {
    using Pieces = std::vector<std::string>;
    // A delimiter at either end yields an empty piece there. A string without the delimiter comes
    // back whole as one piece.
    EXPECT_EQ(split_by_delimiter("::Abs", "::"), (Pieces{"", "Abs"}));
    EXPECT_EQ(split_by_delimiter("opset8::", "::"), (Pieces{"opset8", ""}));
    EXPECT_EQ(split_by_delimiter("a.b.c", "."), (Pieces{"a", "b", "c"}));
    EXPECT_EQ(split_by_delimiter("Abs", "."), (Pieces{"Abs"}));
}

TEST(FrontEndExtensions, TypedAttributeReadAdaptsValues) {
    const CodeContext context;
    // The raw int64 1 goes through adapt_value, which yields element::f32.
    EXPECT_EQ(context.get_attribute<element::Type>("code"), element::f32);
    EXPECT_EQ(context.get_attribute<int64_t>("missing", 7), 7);
    // With no default given, a missing attribute throws GeneralFailure with this message.
    qx::test::expect_error([&] { context.get_attribute<int64_t>("missing"); },
                           "Attribute with name 'missing' does not exist");
    EXPECT_THROW(context.get_attribute<int64_t>("missing"), GeneralFailure);
    // CodeContext does not override get_input, so the base default throws NotImplementedFailure.
    EXPECT_THROW(context.get_input(0), NotImplementedFailure);
}
