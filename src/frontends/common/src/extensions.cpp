// The front-end extension kinds and the holder that sorts them for a front end.
#include "quorvix/core/op_extension.hpp"
#include "quorvix/frontend/extension/holder.hpp"
#include "quorvix/frontend/tensorflow/node_context.hpp"

namespace qx::frontend {

ConversionExtensionBase::~ConversionExtensionBase() = default;

// Each kind has one static type record, named with version "0"; ExtensionHolder::add tells kinds
// apart by calling is_castable on these records.
const DiscreteTypeInfo& ConversionExtensionBase::get_type_info_static() {
    static const DiscreteTypeInfo info{"frontend::ConversionExtensionBase", "0"};
    return info;
}
const DiscreteTypeInfo& ConversionExtensionBase::get_type_info() const { return get_type_info_static(); }

// Each constructor fills only one of m_converter and m_converter_named; the other stays empty.
ConversionExtension::ConversionExtension(const std::string& op_type, const CreatorFunction& converter)
    : ConversionExtensionBase(op_type), m_converter(converter) {}
ConversionExtension::ConversionExtension(const std::string& op_type, const CreatorFunctionNamed& converter)
    : ConversionExtensionBase(op_type), m_converter_named(converter) {}
ConversionExtension::~ConversionExtension() = default;

pytorch::ConversionExtension::ConversionExtension(const std::string& op_type, const CreatorFunction& converter)
    : ConversionExtensionBase(op_type), m_converter(converter) {}
pytorch::ConversionExtension::~ConversionExtension() = default;

tensorflow::NodeContext::~NodeContext() = default;

tensorflow::ConversionExtension::ConversionExtension(const std::string& op_type,
                                                     const CreatorFunctionIndexed& converter)
    : ConversionExtensionBase(op_type), m_converter(converter) {}
tensorflow::ConversionExtension::~ConversionExtension() = default;

paddle::ConversionExtension::ConversionExtension(const std::string& op_type, const CreatorFunctionNamed& converter)
    : ConversionExtensionBase(op_type), m_converter(converter) {}
paddle::ConversionExtension::~ConversionExtension() = default;

// Delegates with an empty domain.
onnx::ConversionExtension::ConversionExtension(const std::string& op_type, const CreatorFunction& converter)
    : ConversionExtension(op_type, "", converter) {}
onnx::ConversionExtension::ConversionExtension(const std::string& op_type,
                                               const std::string& domain,
                                               const CreatorFunction& converter)
    : ConversionExtensionBase(op_type), m_domain(domain), m_converter(converter) {}
onnx::ConversionExtension::~ConversionExtension() = default;

ProgressReporterExtension::~ProgressReporterExtension() = default;

const DiscreteTypeInfo& ProgressReporterExtension::get_type_info_static() {
    static const DiscreteTypeInfo info{"frontend::ProgressReporterExtension", "0"};
    return info;
}
const DiscreteTypeInfo& ProgressReporterExtension::get_type_info() const { return get_type_info_static(); }

void ProgressReporterExtension::report_progress(float progress,
                                                unsigned int total_steps,
                                                unsigned int completed_steps) const {
    // With no callback set, reporting does nothing.
    if (m_callback)
        m_callback(progress, total_steps, completed_steps);
}

TelemetryExtension::TelemetryExtension(const std::string& event_category,
                                       const event_callback& send_event,
                                       const error_callback& send_error,
                                       const error_callback& send_stack_trace)
    : m_event_category(event_category),
      m_send_event(send_event),
      m_send_error(send_error),
      m_send_stack_trace(send_stack_trace) {}
TelemetryExtension::~TelemetryExtension() = default;

const DiscreteTypeInfo& TelemetryExtension::get_type_info_static() {
    static const DiscreteTypeInfo info{"frontend::TelemetryExtension", "0"};
    return info;
}
const DiscreteTypeInfo& TelemetryExtension::get_type_info() const { return get_type_info_static(); }

// Each send passes the category given at construction; a callback that is not set turns the call
// into a no-op.
void TelemetryExtension::send_event(const std::string& action, const std::string& label, int value) {
    if (m_send_event)
        m_send_event(m_event_category, action, label, value);
}

void TelemetryExtension::send_error(const std::string& error_message) {
    if (m_send_error)
        m_send_error(m_event_category, error_message);
}

void TelemetryExtension::send_stack_trace(const std::string& error_message) {
    if (m_send_stack_trace)
        m_send_stack_trace(m_event_category, error_message);
}

DecoderTransformationExtension::~DecoderTransformationExtension() = default;

const DiscreteTypeInfo& DecoderTransformationExtension::get_type_info_static() {
    static const DiscreteTypeInfo info{"frontend::DecoderTransformationExtension", "0"};
    return info;
}
const DiscreteTypeInfo& DecoderTransformationExtension::get_type_info() const { return get_type_info_static(); }

bool DecoderTransformationExtension::transform(const std::shared_ptr<Model>& model) const {
    // Returns false when no transformation is set; otherwise the transformation's own result,
    // which tells whether it changed the model.
    return m_transformation && m_transformation(model);
}

bool ExtensionHolder::add(const Extension::Ptr& extension) {
    Extension::Ptr inner = extension;
    // An extension loaded from a shared library arrives wrapped, so its inner extension is the one
    // that gets sorted.
    if (const auto library = std::dynamic_pointer_cast<qx::detail::SOExtension>(extension))
        inner = library->extension();
    bool taken = false;
    // The kinds are tried in this order, and an extension goes into the first list it matches.
    if (auto conversion = std::dynamic_pointer_cast<ConversionExtensionBase>(inner)) {
        const auto& kind = conversion->get_type_info();
        // A conversion extension is accepted only if its kind is castable to the generic
        // ConversionExtension or to this holder's own kind. Any other conversion extension is
        // refused, and add returns false.
        taken = kind.is_castable(ConversionExtension::get_type_info_static()) || kind.is_castable(*m_own_kind);
        if (taken)
            m_conversions.push_back(std::move(conversion));
    } else if (auto progress = std::dynamic_pointer_cast<ProgressReporterExtension>(inner)) {
        m_progress.push_back(std::move(progress));
        taken = true;
    } else if (auto telemetry = std::dynamic_pointer_cast<TelemetryExtension>(inner)) {
        m_telemetry.push_back(std::move(telemetry));
        taken = true;
    } else if (auto transformation = std::dynamic_pointer_cast<DecoderTransformationExtension>(inner)) {
        m_transformations.push_back(std::move(transformation));
        taken = true;
    }
    // When the inner extension is taken, the library wrapper is also kept, so the holder holds a
    // reference to it as long as it holds the inner extension.
    if (taken && inner != extension)
        m_libraries.push_back(extension);
    return taken;
}

void ExtensionHolder::report_progress(float progress, unsigned int total_steps, unsigned int completed_steps) const {
    for (const auto& reporter : m_progress)
        reporter->report_progress(progress, total_steps, completed_steps);
}

// The fraction is completed over total, with 1.0 when total is 0. For example, 3 of 4 steps
// reports 0.75.
void ExtensionHolder::report_steps(size_t completed, size_t total) const {
    if (has_progress_reporters())
        report_progress(total ? static_cast<float>(completed) / static_cast<float>(total) : 1.0f,
                        static_cast<unsigned>(total), static_cast<unsigned>(completed));
}

void ExtensionHolder::send_event(const std::string& action, const std::string& label, int value) const {
    for (const auto& telemetry : m_telemetry)
        telemetry->send_event(action, label, value);
}

void ExtensionHolder::send_error(const std::string& message) const {
    for (const auto& telemetry : m_telemetry)
        telemetry->send_error(message);
}

// Sends one "op_count" event per op type, labeled with the prefix and the op type, in the map's
// sorted key order.
void ExtensionHolder::send_op_counts(const std::string& prefix, const std::map<std::string, int>& counts) const {
    for (const auto& [op_type, count] : counts)
        send_event("op_count", prefix + op_type, count);
}

bool ExtensionHolder::apply_transformations(const std::shared_ptr<Model>& model) const {
    bool changed = false;
    // The call comes before ||, so every transformation runs even after an earlier one reports a
    // change; with the operands swapped, the rest would be skipped.
    for (const auto& transformation : m_transformations)
        changed = transformation->transform(model) || changed;
    return changed;
}

}  // namespace qx::frontend
