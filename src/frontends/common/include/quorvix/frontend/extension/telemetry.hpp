#pragma once
// qx::frontend::TelemetryExtension: a front end sends usage events, errors and stack traces
// through it, each under the extension's event category. A missing callback makes its kind of
// message do nothing; an exception thrown by a callback reaches the sender.

#include <functional>
#include <string>

#include "quorvix/core/extension.hpp"
#include "quorvix/base/rtti.hpp"

namespace qx::frontend {

class TelemetryExtension : public Extension {
public:
    // (category, action, label, value)
    using event_callback = std::function<void(const std::string&, const std::string&, const std::string&, int)>;
    // (category, message)
    using error_callback = std::function<void(const std::string&, const std::string&)>;

    TelemetryExtension(const std::string& event_category,
                       const event_callback& send_event,
                       const error_callback& send_error,
                       const error_callback& send_stack_trace);
    ~TelemetryExtension() override;

    static const DiscreteTypeInfo& get_type_info_static();
    virtual const DiscreteTypeInfo& get_type_info() const;

    void send_event(const std::string& action, const std::string& label, int value = 1);
    void send_error(const std::string& error_message);
    void send_stack_trace(const std::string& error_message);

private:
    std::string m_event_category;
    event_callback m_send_event;
    error_callback m_send_error;
    error_callback m_send_stack_trace;
};

}  // namespace qx::frontend
