#pragma once
// A device's implementation of one variable state of an inference request.

#include <string>

#include "quorvix/base/tensor.hpp"

namespace qx {

class IVariableState {
public:
    explicit IVariableState(std::string name) : m_name(std::move(name)) {}
    virtual ~IVariableState();

    const std::string& get_name() const { return m_name; }
    virtual void reset() = 0;
    virtual void set_state(const Tensor& state) = 0;
    virtual Tensor get_state() const = 0;

private:
    std::string m_name;
};

}  // namespace qx
