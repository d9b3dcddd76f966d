#pragma once
// v6::ReadValue: the current value of a variable (see util/variable_context.hpp).
// Inputs: optionally an initial value, given while the variable has no value (zeros of the
// variable's type and static shape without one). Output: the variable's type and shape (the
// initial value's type when the variable's is dynamic). Attributes: "variable_id", then
// "variable_type" and "variable_shape" (the variable's information, written back to it).

#include "quorvix/op/op.hpp"
#include "quorvix/op/util/variable.hpp"

namespace qx::op {
namespace util {

class ReadValueBase : public Op, public VariableExtension {
public:
    QX_OP("ReadValueBase", "util");
    ~ReadValueBase() override;

    std::shared_ptr<Variable> get_variable() const override { return m_variable; }
    void set_variable(const std::shared_ptr<Variable>& variable) override { m_variable = variable; }
    // The variable's id; qx::Exception when no variable is set.
    std::string get_variable_id() const override;

protected:
    ReadValueBase() = default;
    ReadValueBase(const OutputVector& arguments, const std::shared_ptr<Variable>& variable)
        : Op(arguments),
          m_variable(variable) {}

    std::shared_ptr<Variable> m_variable;
};

}  // namespace util

namespace v6 {

class ReadValue : public util::ReadValueBase {
public:
    QX_OP("ReadValue", "opset6", util::ReadValueBase);
    ReadValue() = default;
    explicit ReadValue(const std::shared_ptr<util::Variable>& variable);
    ReadValue(const Output<Node>& init_value, const std::shared_ptr<util::Variable>& variable);
    ~ReadValue() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool evaluate(TensorVector& outputs,
                  const TensorVector& inputs,
                  const EvaluationContext& evaluation_context) const override;
};

}  // namespace v6
}  // namespace qx::op
