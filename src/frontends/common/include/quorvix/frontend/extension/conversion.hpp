#pragma once
// Conversion extensions: a conversion function for every framework node of one operation type.
// The front end calls it with the node's context and uses the ports it returns in place of the
// node. A converter returns either a list of ports (one per node output, in order) or ports
// grouped under output names, for frameworks that name their ports.
//
// Front ends tell the kinds apart by type information: ConversionExtension (any framework) and
// the framework's own kinds (onnx::ConversionExtension, ...), which all derive from
// ConversionExtensionBase. A front end takes the generic kind and its own, never another
// framework's.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "quorvix/core/extension.hpp"
#include "quorvix/core/node.hpp"
#include "quorvix/base/rtti.hpp"

namespace qx::frontend {

class NodeContext;

using NamedOutputs = std::map<std::string, OutputVector>;
using CreatorFunction = std::function<OutputVector(const NodeContext&)>;
using CreatorFunctionNamed = std::function<NamedOutputs(const NodeContext&)>;

class ConversionExtensionBase : public Extension {
public:
    using Ptr = std::shared_ptr<ConversionExtensionBase>;
    explicit ConversionExtensionBase(std::string op_type) : m_op_type(std::move(op_type)) {}
    ~ConversionExtensionBase() override;

    static const DiscreteTypeInfo& get_type_info_static();
    virtual const DiscreteTypeInfo& get_type_info() const;

    const std::string& get_op_type() const { return m_op_type; }

private:
    std::string m_op_type;
};

class ConversionExtension : public ConversionExtensionBase {
public:
    QX_RTTI("frontend::ConversionExtension", "0", ConversionExtensionBase)
    using Ptr = std::shared_ptr<ConversionExtension>;

    ConversionExtension(const std::string& op_type, const CreatorFunction& converter);
    ConversionExtension(const std::string& op_type, const CreatorFunctionNamed& converter);
    ~ConversionExtension() override;

    // One of the two is set, the other empty.
    const CreatorFunction& get_converter() const { return m_converter; }
    const CreatorFunctionNamed& get_converter_named() const { return m_converter_named; }

private:
    CreatorFunction m_converter;
    CreatorFunctionNamed m_converter_named;
};

// The framework kinds: a converter for the nodes of one operation type, consulted by that
// framework's front end alone. Their type information has an empty version text.

namespace pytorch {

class ConversionExtension : public ConversionExtensionBase {
public:
    QX_RTTI("frontend::pytorch::ConversionExtension", "", ConversionExtensionBase)
    using Ptr = std::shared_ptr<ConversionExtension>;

    ConversionExtension(const std::string& op_type, const CreatorFunction& converter);
    ~ConversionExtension() override;

    const CreatorFunction& get_converter() const { return m_converter; }

private:
    CreatorFunction m_converter;
};

}  // namespace pytorch

namespace tensorflow {

class NodeContext;
using CreatorFunctionIndexed = std::function<OutputVector(const NodeContext&)>;
using CreatorFunctionNamedAndIndexed = std::function<NamedOutputs(const NodeContext&)>;

// Two converters, of which the constructor fills the first: the second (outputs by name) is kept
// for front-end translators that name their outputs.
class ConversionExtension : public ConversionExtensionBase {
public:
    QX_RTTI("frontend::tensorflow::ConversionExtension", "", ConversionExtensionBase)
    using Ptr = std::shared_ptr<ConversionExtension>;

    ConversionExtension(const std::string& op_type, const CreatorFunctionIndexed& converter);
    ~ConversionExtension() override;

    const CreatorFunctionIndexed& get_converter() const { return m_converter; }
    const CreatorFunctionNamedAndIndexed& get_converter_named_and_indexed() const { return m_converter_named; }

private:
    CreatorFunctionIndexed m_converter;
    CreatorFunctionNamedAndIndexed m_converter_named;
};

}  // namespace tensorflow

namespace onnx {

// A converter for the operators of one type in one domain ("" and "ai.onnx" being the default
// domain).
class ConversionExtension : public ConversionExtensionBase {
public:
    QX_RTTI("frontend::onnx::ConversionExtension", "", ConversionExtensionBase)
    using Ptr = std::shared_ptr<ConversionExtension>;

    ConversionExtension(const std::string& op_type, const CreatorFunction& converter);
    ConversionExtension(const std::string& op_type, const std::string& domain, const CreatorFunction& converter);
    ~ConversionExtension() override;

    const std::string& get_domain() const { return m_domain; }
    const CreatorFunction& get_converter() const { return m_converter; }

private:
    std::string m_domain;
    CreatorFunction m_converter;
};

}  // namespace onnx

namespace paddle {

// Paddle names its ports: the converter groups the outputs by output name.
class ConversionExtension : public ConversionExtensionBase {
public:
    QX_RTTI("frontend::paddle::ConversionExtension", "", ConversionExtensionBase)
    using Ptr = std::shared_ptr<ConversionExtension>;

    ConversionExtension(const std::string& op_type, const CreatorFunctionNamed& converter);
    ~ConversionExtension() override;

    const CreatorFunctionNamed& get_converter() const { return m_converter; }

private:
    CreatorFunctionNamed m_converter;
};

}  // namespace paddle

}  // namespace qx::frontend
