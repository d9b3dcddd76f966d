#pragma once
// Operation extensions of the front ends: every framework node of one type becomes one core
// operation chosen by name, without a conversion function of the user's. The conversion creates
// the operation, connects the node's inputs, fills the operation's attributes from the node's
// (names translated through a name map) or from fixed values (a value map), validates it and
// returns its outputs, as a list or, when output names are given, grouped by output name.
//
// Target names are "opsetN::OpName", "opsetN.OpName" or "OpName"; an opset named "latest" or ""
// is the newest opset. Names are resolved at each conversion, so a bad name is reported when a
// node of the extension's type is converted.
//
// OpExtensionBase<Kind> is the operation extension of one conversion-extension kind: the generic
// kind takes both forms, TensorFlow the list form, PaddlePaddle the named form, ONNX adds the
// operator domain (onnx::OpExtension). The PyTorch kind reads attributes from constant inputs
// instead: its name map gives the input index of each attribute, and the inputs from the first
// such index on are not connected.

#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "quorvix/base/any.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/frontend/extension/conversion.hpp"
#include "quorvix/frontend/tensorflow/node_context.hpp"

namespace qx {
class OpSet;
}

namespace qx::frontend {

// The pieces of `text` between occurrences of `delimiter`, empty pieces included.
std::vector<std::string> split_by_delimiter(const std::string& text, const std::string& delimiter);
// The opset of that name; "" and "latest" are the newest. GeneralFailure for another name.
const OpSet& get_opset_by_name(const std::string& opset_name);
// A new operation for a target name of one of the three forms above.
std::shared_ptr<Node> create_node_by_type_name(const std::string& type_name);
// A creator of new operations of that target name, resolved at each call.
std::function<std::shared_ptr<Node>()> node_creator(const std::string& qx_type_name);

// Sets the attributes of a new operation: a value map entry when there is one, else the node's
// attribute under the mapped (or the same) name.
class FWVisitor : public AttributeVisitor {
public:
    FWVisitor(const NodeContext& context,
              const std::map<std::string, std::string>& attr_names_map,
              const std::map<std::string, Any>& attr_values_map)
        : m_context(context), m_attr_names_map(attr_names_map), m_attr_values_map(attr_values_map) {}
    ~FWVisitor() override;

    using AttributeVisitor::on_adapter;
    void on_adapter(const std::string& name, ValueAccessor<void>& adapter) override;

private:
    const NodeContext& m_context;
    const std::map<std::string, std::string>& m_attr_names_map;
    const std::map<std::string, Any>& m_attr_values_map;
};

class OpConversionFunction {
public:
    OpConversionFunction(const std::function<std::shared_ptr<Node>()>& op_creator,
                         const std::map<std::string, std::string>& attr_names_map = {},
                         const std::map<std::string, Any>& attr_values_map = {})
        : m_op_creator(op_creator), m_attr_names_map(attr_names_map), m_attr_values_map(attr_values_map) {}

    OutputVector operator()(const NodeContext& context);

private:
    std::function<std::shared_ptr<Node>()> m_op_creator;
    std::map<std::string, std::string> m_attr_names_map;
    std::map<std::string, Any> m_attr_values_map;
};

class OpConversionFunctionNamed {
public:
    OpConversionFunctionNamed(const std::function<std::shared_ptr<Node>()>& op_creator,
                              const std::vector<std::string>& in_names_vec,
                              const std::vector<std::string>& out_names_vec,
                              const std::map<std::string, std::string>& attr_names_map = {},
                              const std::map<std::string, Any>& attr_values_map = {})
        : m_op_creator(op_creator),
          m_in_names_vec(in_names_vec),
          m_out_names_vec(out_names_vec),
          m_attr_names_map(attr_names_map),
          m_attr_values_map(attr_values_map) {}

    NamedOutputs operator()(const NodeContext& context);

private:
    std::function<std::shared_ptr<Node>()> m_op_creator;
    std::vector<std::string> m_in_names_vec;
    std::vector<std::string> m_out_names_vec;
    std::map<std::string, std::string> m_attr_names_map;
    std::map<std::string, Any> m_attr_values_map;
};

// Sets the attributes of a new operation for PyTorch operation extensions: a value map entry, or
// the value of the constant at the input index the name map gives; an attribute in both maps or in
// neither fails (AssertFailure), one read from an input that is missing or not constant fails
// with an OpConversionFailure.
class FWVisitorInputAttributes : public AttributeVisitor {
public:
    FWVisitorInputAttributes(const NodeContext& context,
                             const std::map<std::string, size_t>& attr_names_map,
                             const std::map<std::string, Any>& attr_values_map)
        : m_context(context), m_attr_names_map(attr_names_map), m_attr_values_map(attr_values_map) {}
    ~FWVisitorInputAttributes() override;

    using AttributeVisitor::on_adapter;
    void on_adapter(const std::string& name, ValueAccessor<void>& adapter) override;

private:
    // The value of attribute `name` from the constant at input `index`; an OpConversionFailure
    // naming both when the node has no such input or it is not constant.
    Any constant_input(const std::string& name, size_t index) const;

    const NodeContext& m_context;
    const std::map<std::string, size_t>& m_attr_names_map;
    const std::map<std::string, Any>& m_attr_values_map;
};

// The conversion of PyTorch operation extensions: the inputs before the first mapped index are
// connected, the others only give attribute values. Mapped indices must fit the context's input
// index (an int): std::overflow_error at construction otherwise, never a narrowed index.
class OpConversionFunctionInputAttributes {
public:
    OpConversionFunctionInputAttributes(const std::function<std::shared_ptr<Node>()>& op_creator,
                                        const std::map<std::string, size_t>& attr_names_map,
                                        const std::map<std::string, Any>& attr_values_map);

    OutputVector operator()(const NodeContext& context);

private:
    std::function<std::shared_ptr<Node>()> m_op_creator;
    std::map<std::string, size_t> m_attr_names_map;
    std::map<std::string, Any> m_attr_values_map;
    size_t m_first_attr_input;  // the smallest mapped index; the largest size_t when none
};

// The operation extension over a conversion-extension kind; each form exists where the kind has a
// converter of that form.
template <class BaseConversionType>
class OpExtensionBase : public BaseConversionType {
public:
    OpExtensionBase(const std::string& qx_type_name,
                    const std::string& fw_type_name,
                    const std::map<std::string, std::string>& attr_names_map = {},
                    const std::map<std::string, Any>& attr_values_map = {})
        requires std::is_constructible_v<BaseConversionType, const std::string&, OpConversionFunction>
        : BaseConversionType(fw_type_name,
                             CreatorFunction(OpConversionFunction(node_creator(qx_type_name), attr_names_map,
                                                                  attr_values_map))) {}

    OpExtensionBase(const std::string& qx_type_name,
                    const std::string& fw_type_name,
                    const std::vector<std::string>& in_names_vec,
                    const std::vector<std::string>& out_names_vec,
                    const std::map<std::string, std::string>& attr_names_map = {},
                    const std::map<std::string, Any>& attr_values_map = {})
        requires std::is_constructible_v<BaseConversionType, const std::string&, OpConversionFunctionNamed>
        : BaseConversionType(fw_type_name,
                             CreatorFunctionNamed(OpConversionFunctionNamed(node_creator(qx_type_name), in_names_vec,
                                                                            out_names_vec, attr_names_map,
                                                                            attr_values_map))) {}
};

template <>
class OpExtensionBase<pytorch::ConversionExtension> : public pytorch::ConversionExtension {
public:
    OpExtensionBase(const std::string& qx_type_name,
                    const std::string& fw_type_name,
                    const std::map<std::string, size_t>& attr_names_map = {},
                    const std::map<std::string, Any>& attr_values_map = {});
    ~OpExtensionBase() override;
};

namespace onnx {

// The operation extension of the ONNX front end, for operators of one type in one domain.
class OpExtension : public ConversionExtension {
public:
    OpExtension(const std::string& qx_type_name,
                const std::string& fw_type_name,
                const std::map<std::string, std::string>& attr_names_map = {},
                const std::map<std::string, Any>& attr_values_map = {});
    OpExtension(const std::string& qx_type_name,
                const std::string& fw_type_name,
                const std::string& fw_domain,
                const std::map<std::string, std::string>& attr_names_map = {},
                const std::map<std::string, Any>& attr_values_map = {});
    ~OpExtension() override;
};

}  // namespace onnx

extern template class OpExtensionBase<ConversionExtension>;
extern template class OpExtensionBase<tensorflow::ConversionExtension>;
extern template class OpExtensionBase<paddle::ConversionExtension>;

}  // namespace qx::frontend
