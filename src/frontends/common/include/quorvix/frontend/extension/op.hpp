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

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvix/base/any.hpp"
#include "quorvix/core/attribute_visitor.hpp"
#include "quorvix/frontend/extension/conversion.hpp"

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

// The operation extension over a framework's conversion-extension kind.
template <class BaseConversionType>
class OpExtensionBase : public BaseConversionType {
public:
    OpExtensionBase(const std::string& qx_type_name,
                    const std::string& fw_type_name,
                    const std::map<std::string, std::string>& attr_names_map = {},
                    const std::map<std::string, Any>& attr_values_map = {})
        : BaseConversionType(fw_type_name,
                             CreatorFunction(OpConversionFunction(creator_of(qx_type_name), attr_names_map,
                                                                  attr_values_map))) {}

    OpExtensionBase(const std::string& qx_type_name,
                    const std::string& fw_type_name,
                    const std::vector<std::string>& in_names_vec,
                    const std::vector<std::string>& out_names_vec,
                    const std::map<std::string, std::string>& attr_names_map = {},
                    const std::map<std::string, Any>& attr_values_map = {})
        : BaseConversionType(fw_type_name,
                             CreatorFunctionNamed(OpConversionFunctionNamed(creator_of(qx_type_name), in_names_vec,
                                                                            out_names_vec, attr_names_map,
                                                                            attr_values_map))) {}

private:
    static std::function<std::shared_ptr<Node>()> creator_of(const std::string& qx_type_name) {
        return [qx_type_name]() { return create_node_by_type_name(qx_type_name); };
    }
};

extern template class OpExtensionBase<ConversionExtension>;

}  // namespace qx::frontend
