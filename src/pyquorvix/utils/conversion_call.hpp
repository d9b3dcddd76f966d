#pragma once
// Calling a Python conversion function with a node context. The Python function receives a
// NodeContext object valid only during the call: it refers to the core's context through a guard
// that is cut when the call returns, so a context kept by Python raises on later use instead of
// reading a context the front end has already destroyed. Every module that hands contexts to
// Python converters calls through here.

#include <functional>

#include <pybind11/pybind11.h>

#include "quorvix/frontend/node_context.hpp"

namespace py = pybind11;

namespace Common::utils {

// Forwards to a context until released; afterwards every operation raises GeneralFailure.
class ScopedNodeContext : public qx::frontend::NodeContext {
public:
    explicit ScopedNodeContext(const qx::frontend::NodeContext& context)
        : qx::frontend::NodeContext(std::string()), m_context(&context) {}
    ~ScopedNodeContext() override;

    void release() { m_context = nullptr; }

    size_t get_input_size() const override;
    size_t get_input_size(const std::string& port_name) const override;
    qx::Output<qx::Node> get_input(int idx) const override;
    qx::Output<qx::Node> get_input(const std::string& name) const override;
    qx::Output<qx::Node> get_input(const std::string& name, int idx) const override;
    qx::Any get_values_from_const_input(int idx) const override;
    const std::string& get_op_type() const override;
    qx::Any get_raw_attribute(const std::string& name) const override;
    qx::Any adapt_value(const qx::Any& data, const std::type_info& type) const override;

private:
    const qx::frontend::NodeContext& context() const;
    const qx::frontend::NodeContext* m_context;
};

// Calls `converter` (a binding-side function, usually wrapping a Python callable) with a Python
// NodeContext for `context` that is valid only during the call. std::bad_function_call for an
// empty converter. Takes the GIL.
template <class Result>
Result call_with_context(const std::function<Result(const qx::frontend::NodeContext*)>& converter,
                         const qx::frontend::NodeContext& context) {
    if (!converter)
        throw std::bad_function_call();
    py::gil_scoped_acquire gil;
    const auto scoped = std::make_shared<ScopedNodeContext>(context);
    // The Python object owns the guard; the converter is then handed this same object.
    const py::object python_context = py::cast(std::static_pointer_cast<qx::frontend::NodeContext>(scoped));
    struct Release {
        ScopedNodeContext& scoped;
        ~Release() { scoped.release(); }
    } release{*scoped};
    return converter(scoped.get());
}

}  // namespace Common::utils
