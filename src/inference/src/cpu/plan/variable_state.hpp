#pragma once
// A request's variable state as the runtime shows it: a view of one value of the request's
// variable context.

#include <memory>

#include "quorvix/op/util/variable_context.hpp"
#include "quorvix/runtime/plugin/ivariable_state.hpp"

namespace qx::cpu::plan {

class PlanVariableState final : public IVariableState {
public:
    // `initial` is what the variable starts from (a Constant's values), or empty: zeros of the
    // variable's shape, its dynamic dimensions 0.
    PlanVariableState(op::util::VariablePtr variable,
                      std::shared_ptr<op::util::VariableContext> context,
                      Tensor initial);

    void reset() override;
    // Stores a copy of `state`, which must fit the variable's element type and shape.
    void set_state(const Tensor& state) override;
    // A copy of the current value: the one last stored, else the initial value.
    Tensor get_state() const override;

private:
    op::util::VariableValuePtr value() const;

    op::util::VariablePtr m_variable;
    std::shared_ptr<op::util::VariableContext> m_context;
    Tensor m_initial;
};

}  // namespace qx::cpu::plan
