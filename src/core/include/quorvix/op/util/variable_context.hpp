#pragma once
// Variable values during evaluation: the state that ReadValue reads and Assign writes.
//
// An evaluation that keeps state hands its nodes an EvaluationContext holding, under
// `variable_context_key`, a std::shared_ptr<VariableContext>. The context maps each variable to
// its VariableValue: the current tensor and whether it is reset. ReadValue gives a copy of the
// tensor, or its initial value (its input, else zeros) when the variable has no value or is
// reset; Assign stores a copy of its input and clears the reset flag. Without a context,
// ReadValue always gives its initial value and Assign keeps nothing, so every evaluation starts
// afresh. Within one evaluation a ReadValue sees what an Assign evaluated before it stored.
//
// An inference request keeps one context across its runs; its variable states are views of the
// values. Contexts are not synchronised: one evaluation at a time.

#include <map>
#include <memory>
#include <string>

#include "quorvix/core/node.hpp"
#include "quorvix/op/util/variable.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx::op::util {

class VariableValue {
public:
    VariableValue() = default;
    explicit VariableValue(const Tensor& value, bool reset = false) : m_value(value), m_reset(reset) {}

    const Tensor& get_state() const { return m_value; }
    void set_state(const Tensor& value) { m_value = value; }
    // A reset value makes the next ReadValue give its initial value.
    bool get_reset() const { return m_reset; }
    void set_reset(bool reset) { m_reset = reset; }

private:
    Tensor m_value;
    bool m_reset = true;
};

using VariableValuePtr = std::shared_ptr<VariableValue>;

class VariableContext {
public:
    using VariableMap = std::map<VariablePtr, VariableValuePtr>;

    // The value of `variable`; null when it has none.
    VariableValuePtr get_variable_value(const VariablePtr& variable) const;
    void set_variable_value(const VariablePtr& variable, const VariableValuePtr& value);
    void remove_variable_value(const VariablePtr& variable);
    // Resets every value (the next ReadValue of each gives its initial value).
    void reset_variable_context() const;
    const VariableMap& get_variable_values() const { return m_values; }

private:
    VariableMap m_values;
};

// The key of the std::shared_ptr<VariableContext> in an EvaluationContext.
inline constexpr const char* variable_context_key = "VariableContext";

// The variable context an evaluation context holds; null when it holds none.
std::shared_ptr<VariableContext> find_variable_context(const EvaluationContext& evaluation_context);

}  // namespace qx::op::util
