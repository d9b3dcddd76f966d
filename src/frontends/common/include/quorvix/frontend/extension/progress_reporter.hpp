#pragma once
// qx::frontend::ProgressReporterExtension: a front end reports conversion progress through it,
// as (progress in [0, 1], total steps, completed steps). Without a callback a report does nothing;
// an exception thrown by the callback reaches the code that reported.

#include <functional>

#include "quorvix/core/extension.hpp"
#include "quorvix/base/rtti.hpp"

namespace qx::frontend {

class ProgressReporterExtension : public Extension {
public:
    using progress_notifier_callback = std::function<void(float, unsigned int, unsigned int)>;

    ProgressReporterExtension() = default;
    explicit ProgressReporterExtension(const progress_notifier_callback& callback) : m_callback(callback) {}
    explicit ProgressReporterExtension(progress_notifier_callback&& callback) : m_callback(std::move(callback)) {}
    ~ProgressReporterExtension() override;

    static const DiscreteTypeInfo& get_type_info_static();
    virtual const DiscreteTypeInfo& get_type_info() const;

    void report_progress(float progress, unsigned int total_steps, unsigned int completed_steps) const;

private:
    progress_notifier_callback m_callback;
};

}  // namespace qx::frontend
