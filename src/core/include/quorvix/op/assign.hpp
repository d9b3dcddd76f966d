#pragma once
// v6::Assign: stores its input as the new value of a variable (see util/variable_context.hpp)
// and passes it on as its output. A sink: models keep it in their sink list. Attribute
// "variable_id". The input must fit the variable's type and shape.

#include "quorvix/op/sink.hpp"
#include "quorvix/op/util/variable.hpp"

namespace qx::op {
namespace util {

class AssignBase : public Sink, public VariableExtension {
public:
    QX_OP("AssignBase", "util", Sink);
    ~AssignBase() override;

    std::shared_ptr<Variable> get_variable() const override { return m_variable; }
    void set_variable(const std::shared_ptr<Variable>& variable) override { m_variable = variable; }
    // The variable's id; qx::Exception when no variable is set.
    std::string get_variable_id() const override;

protected:
    AssignBase() = default;
    AssignBase(const OutputVector& arguments, const std::shared_ptr<Variable>& variable)
        : Sink(arguments),
          m_variable(variable) {}

    std::shared_ptr<Variable> m_variable;
};

}  // namespace util

namespace v6 {

class Assign : public util::AssignBase {
public:
    QX_OP("Assign", "opset6", util::AssignBase);
    Assign() = default;
    Assign(const Output<Node>& new_value, const std::shared_ptr<util::Variable>& variable);
    ~Assign() override;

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
