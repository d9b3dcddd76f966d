// Front-end extensions in the core: how a front end sorts the extensions it is given (by type
// information, taking generic and own-framework conversions only), the text split of target
// names, and the typed attribute read of NodeContext.
#include <gtest/gtest.h>

#include "quorvix/base/element_type.hpp"
#include "quorvix/core/op_extension.hpp"
#include "quorvix/frontend/extension/holder.hpp"
#include "quorvix/frontend/extension/op.hpp"
#include "quorvix/frontend/node_context.hpp"
#include "error_checks.hpp"

using namespace qx;
using namespace qx::frontend;

namespace {

// Another framework's conversion kind, which the ONNX front end must not take.
class ForeignConversion : public ConversionExtensionBase {
public:
    QX_RTTI("frontend::foreign::ConversionExtension", "0", ConversionExtensionBase)
    ForeignConversion() : ConversionExtensionBase("Relu") {}
};

// Holds one attribute, `code`, that its framework stores as a type code: 1 is f32.
class CodeContext : public NodeContext {
public:
    CodeContext() : NodeContext("Op") {}
    Any get_raw_attribute(const std::string& name) const override { return name == "code" ? Any(int64_t{1}) : Any(); }
    Any adapt_value(const Any& data, const std::type_info& type) const override {
        return type == typeid(element::Type) ? Any(element::f32) : data;
    }
};

}  // namespace

TEST(FrontEndExtensions, HolderSortsByKind) {
    ExtensionHolder holder(onnx::ConversionExtension::get_type_info_static());
    const auto generic = std::make_shared<ConversionExtension>("A", CreatorFunction());
    const auto own = std::make_shared<onnx::ConversionExtension>("B", "com.example", CreatorFunction());
    const auto library = std::make_shared<qx::detail::SOExtension>(generic, nullptr);
    EXPECT_TRUE(holder.add(generic));
    EXPECT_TRUE(holder.add(own));
    EXPECT_TRUE(holder.add(library));
    EXPECT_FALSE(holder.add(std::make_shared<ForeignConversion>()));
    EXPECT_FALSE(holder.add(std::make_shared<Extension>()));
    EXPECT_EQ(holder.conversions(), (std::vector<ConversionExtensionBase::Ptr>{generic, own, generic}));

    std::vector<std::string> calls;
    holder.add(std::make_shared<ProgressReporterExtension>([&](float p, unsigned t, unsigned c) {
        calls.push_back(std::to_string(p).substr(0, 3) + "/" + std::to_string(t) + "/" + std::to_string(c));
    }));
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
    EXPECT_TRUE(holder.apply_transformations(nullptr));
    EXPECT_EQ(calls, (std::vector<std::string>{"0.5/2/1", "cat:act:lab:3", "transformed"}));
}

TEST(FrontEndExtensions, SplitByDelimiterKeepsEmptyPieces) {
    using Pieces = std::vector<std::string>;
    EXPECT_EQ(split_by_delimiter("::Abs", "::"), (Pieces{"", "Abs"}));
    EXPECT_EQ(split_by_delimiter("opset8::", "::"), (Pieces{"opset8", ""}));
    EXPECT_EQ(split_by_delimiter("a.b.c", "."), (Pieces{"a", "b", "c"}));
    EXPECT_EQ(split_by_delimiter("Abs", "."), (Pieces{"Abs"}));
}

TEST(FrontEndExtensions, TypedAttributeReadAdaptsValues) {
    const CodeContext context;
    EXPECT_EQ(context.get_attribute<element::Type>("code"), element::f32);
    EXPECT_EQ(context.get_attribute<int64_t>("missing", 7), 7);
    qx::test::expect_error([&] { context.get_attribute<int64_t>("missing"); },
                           "Attribute with name 'missing' does not exist");
    EXPECT_THROW(context.get_attribute<int64_t>("missing"), GeneralFailure);
    EXPECT_THROW(context.get_input(0), NotImplementedFailure);
}
