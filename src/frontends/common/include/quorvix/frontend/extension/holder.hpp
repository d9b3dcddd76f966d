#pragma once
// qx::frontend::ExtensionHolder: the extensions a front end consults, sorted by kind as they are
// added. The kind is read from each extension's type information (name and parent chain), so a
// front end takes generic conversion extensions and those of its own framework but never another
// framework's. Extensions of a shared library arrive wrapped with the library's handle; the
// wrapper is kept with them.

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvix/frontend/extension/conversion.hpp"
#include "quorvix/frontend/extension/decoder_transformation.hpp"
#include "quorvix/frontend/extension/progress_reporter.hpp"
#include "quorvix/frontend/extension/telemetry.hpp"

namespace qx {
class Model;
}

namespace qx::frontend {

class ExtensionHolder {
public:
    // `own_conversion_kind`: the type information of the front end's own conversion extensions.
    explicit ExtensionHolder(const DiscreteTypeInfo& own_conversion_kind) : m_own_kind(&own_conversion_kind) {}

    // Sorts the extension in; false (and nothing kept) when front ends do not consult its kind.
    bool add(const Extension::Ptr& extension);

    // In the order added.
    const std::vector<ConversionExtensionBase::Ptr>& conversions() const { return m_conversions; }
    const std::vector<std::shared_ptr<DecoderTransformationExtension>>& transformations() const {
        return m_transformations;
    }
    bool has_progress_reporters() const { return !m_progress.empty(); }

    // To every progress reporter, in the order added.
    void report_progress(float progress, unsigned int total_steps, unsigned int completed_steps) const;
    // Progress after `completed` of `total` steps (1 when there are none).
    void report_steps(size_t completed, size_t total) const;
    // To every telemetry extension, in the order added.
    void send_event(const std::string& action, const std::string& label, int value = 1) const;
    void send_error(const std::string& message) const;
    // The operation types a conversion met: one event ("op_count", prefix + type, count) each.
    void send_op_counts(const std::string& prefix, const std::map<std::string, int>& counts) const;
    // The result of `run()`; a failure is sent to telemetry, then reaches the caller unchanged.
    template <class Run>
    auto reporting_errors(Run&& run) const {
        try {
            return run();
        } catch (const std::exception& e) {
            send_error(e.what());
            throw;
        }
    }
    // Every transformation in turn; whether any changed the model.
    bool apply_transformations(const std::shared_ptr<Model>& model) const;

private:
    const DiscreteTypeInfo* m_own_kind;
    std::vector<ConversionExtensionBase::Ptr> m_conversions;
    std::vector<std::shared_ptr<ProgressReporterExtension>> m_progress;
    std::vector<std::shared_ptr<TelemetryExtension>> m_telemetry;
    std::vector<std::shared_ptr<DecoderTransformationExtension>> m_transformations;
    std::vector<Extension::Ptr> m_libraries;  // wrappers that keep extension libraries loaded
};

}  // namespace qx::frontend
