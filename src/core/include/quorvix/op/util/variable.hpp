#pragma once
// Variables: state that survives between inferences (read by ReadValue, written by Assign).
//
// A Variable is shared by the operations that use it and by the Model that lists it; its
// information (shape, element type, id) may be updated in place, as Model::reshape does.
// Operations that use a variable implement VariableExtension, through which a model finds its
// variables and a clone points the cloned operations at the cloned variables.

#include <memory>
#include <string>
#include <vector>

#include "quorvix/core/attribute_adapter.hpp"
#include "quorvix/base/element_type.hpp"
#include "quorvix/base/partial_shape.hpp"

namespace qx::op::util {

struct VariableInfo {
    PartialShape data_shape;
    element::Type data_type;
    std::string variable_id;

    bool operator==(const VariableInfo& other) const {
        return data_shape == other.data_shape && data_type == other.data_type &&
               variable_id == other.variable_id;
    }
};

class Variable {
public:
    Variable() = default;
    explicit Variable(const VariableInfo& info) : m_info(info) {}
    virtual ~Variable();

    const VariableInfo& get_info() const { return m_info; }
    void update(const VariableInfo& info) { m_info = info; }
    void update_data_shape(const PartialShape& data_shape) { m_info.data_shape = data_shape; }
    void update_data_type(const element::Type& data_type) { m_info.data_type = data_type; }

private:
    VariableInfo m_info;
};

using VariablePtr = std::shared_ptr<Variable>;
using VariableVector = std::vector<VariablePtr>;

// Implemented by operations that use a variable.
class VariableExtension {
public:
    virtual ~VariableExtension();
    virtual std::shared_ptr<Variable> get_variable() const = 0;
    virtual void set_variable(const std::shared_ptr<Variable>& variable) = 0;
    virtual std::string get_variable_id() const = 0;
};

}  // namespace qx::op::util

namespace qx {

// Untyped: visitors recognise it by type (a variable is stored by its id).
template <>
class AttributeAdapter<std::shared_ptr<op::util::Variable>>
    : public DirectValueAccessor<std::shared_ptr<op::util::Variable>> {
public:
    QX_RTTI("AttributeAdapter<std::shared_ptr<Variable>>");
    explicit AttributeAdapter(std::shared_ptr<op::util::Variable>& value)
        : DirectValueAccessor<std::shared_ptr<op::util::Variable>>(value) {}
};

using VariableVector = op::util::VariableVector;

}  // namespace qx
