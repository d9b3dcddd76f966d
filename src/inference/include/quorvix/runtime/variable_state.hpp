#pragma once
// qx::VariableState: one state variable of an inference request of a stateful model. A handle:
// copies refer to the same state, and the state belongs to its request.

#include <memory>
#include <string>

#include "quorvix/base/tensor.hpp"

namespace qx {

class IVariableState;

class VariableState {
public:
    VariableState() = default;
    // `so` keeps the device's shared library loaded while the state lives.
    VariableState(std::shared_ptr<IVariableState> impl, std::shared_ptr<void> so = {});

    // Resets the state: the next inference reads the variable's initial value.
    void reset();
    const std::string& get_name() const;
    // The current value (a tensor owned by the request; copy it to keep it).
    Tensor get_state() const;
    // Sets the value; the element type and shape must fit the variable (qx::Exception).
    void set_state(const Tensor& state);

private:
    std::shared_ptr<IVariableState> m_impl;
    std::shared_ptr<void> m_so;
};

}  // namespace qx
