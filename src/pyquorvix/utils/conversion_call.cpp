/*
 * Implements the guard that hands every NodeContext query on to the core's context while a
 * conversion call lasts. Each forwarding method goes through context(), so once release() has
 * cleared the pointer, a context kept by Python fails on its next query instead of touching a
 * destroyed context.
 */
#include "utils/conversion_call.hpp"

namespace Common::utils {

ScopedNodeContext::~ScopedNodeContext() = default;

const qx::frontend::NodeContext& ScopedNodeContext::context() const {
    // release() clears m_context when call_with_context returns, so a null pointer here means the
    // conversion call has already ended.
    FRONT_END_GENERAL_CHECK(m_context,
                            "This NodeContext was valid only during the call of the conversion function that "
                            "received it");
    return *m_context;
}

size_t ScopedNodeContext::get_input_size() const { return context().get_input_size(); }
size_t ScopedNodeContext::get_input_size(const std::string& port_name) const {
    return context().get_input_size(port_name);
}
qx::Output<qx::Node> ScopedNodeContext::get_input(int idx) const { return context().get_input(idx); }
qx::Output<qx::Node> ScopedNodeContext::get_input(const std::string& name) const { return context().get_input(name); }
qx::Output<qx::Node> ScopedNodeContext::get_input(const std::string& name, int idx) const {
    return context().get_input(name, idx);
}
qx::Any ScopedNodeContext::get_values_from_const_input(int idx) const {
    return context().get_values_from_const_input(idx);
}
const std::string& ScopedNodeContext::get_op_type() const { return context().get_op_type(); }
qx::Any ScopedNodeContext::get_raw_attribute(const std::string& name) const {
    return context().get_raw_attribute(name);
}
qx::Any ScopedNodeContext::adapt_value(const qx::Any& data, const std::type_info& type) const {
    return context().adapt_value(data, type);
}

}  // namespace Common::utils
