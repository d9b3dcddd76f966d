// The front-end extension classes: conversion extensions over Python callables, the front-end
// OpExtension, and the progress-reporter, telemetry and decoder-transformation extensions. Every
// Python callable an extension keeps sits in a holder that takes the GIL to release it, and every
// call into Python takes the GIL first.
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include "frontend/frontend_classes.hpp"
#include "quorvix/frontend/extension/decoder_transformation.hpp"
#include "quorvix/frontend/extension/op.hpp"
#include "quorvix/frontend/extension/progress_reporter.hpp"
#include "quorvix/frontend/extension/telemetry.hpp"
#include "utils/conversion_call.hpp"
#include "utils/extension_classes.hpp"
#include "utils/utils.hpp"

namespace {

using namespace qx::frontend;
using Common::utils::make_gil_safe_function_holder;

// The callable held GIL-safe, called with the GIL taken; its result is dropped.
template <class... Args>
std::function<void(Args...)> gil_safe_callback(py::function&& callable) {
    // Wrapping the callable first means that dropping the last copy of the returned function
    // releases the Python object with the GIL held.
    auto holder = make_gil_safe_function_holder(std::move(callable));
    // Args are taken by value or reference exactly as the C++ callback type declares, so the
    // std::function matches the extension's callback signature.
    return [holder](Args... args) {
        // Once the interpreter is shutting down, the call is skipped rather than taking the GIL.
        if (Common::utils::python_is_finalizing())
            return;
        // The GIL is held across the whole call, including converting the arguments to Python
        // objects.
        py::gil_scoped_acquire gil;
        (*holder)(args...);
    };
}

}  // namespace

// Only the type is registered; dynamic_attr lets Python code set arbitrary attributes on instances
// and subclasses.
void regclass_frontend_ConversionExtensionBase(py::module m) {
    py::class_<ConversionExtensionBase, std::shared_ptr<ConversionExtensionBase>, qx::Extension>(
        m, "ConversionExtensionBase", py::dynamic_attr());
}

void regclass_frontend_ConversionExtension(py::module m) {
    // The C++ class is registered under a private name and module_local, so the public name below
    // can belong to the Python-facing subclass.
    py::class_<ConversionExtension, std::shared_ptr<ConversionExtension>, ConversionExtensionBase>(
        m, "_ConversionExtension", py::dynamic_attr(), py::module_local());

    // Adapts Python creator functions, which take a NodeContext pointer, to the reference-taking
    // creator types of ConversionExtension.
    class PyConversionExtension : public ConversionExtension {
    public:
        using PyCreatorFunction = std::function<qx::OutputVector(const NodeContext*)>;
        using PyCreatorFunctionNamed = std::function<NamedOutputs(const NodeContext*)>;

        PyConversionExtension(const std::string& op_type, const PyCreatorFunction& f)
            : ConversionExtension(op_type, CreatorFunction([f](const NodeContext& node) {
                  // call_with_context receives the Python-facing function and the node, and its
                  // result becomes the conversion's OutputVector.
                  return Common::utils::call_with_context(f, node);
              })) {}
        // Same as above for creators that return NamedOutputs, selected by the std::function type
        // passed.
        PyConversionExtension(const std::string& op_type, const PyCreatorFunctionNamed& f)
            : ConversionExtension(op_type, CreatorFunctionNamed([f](const NodeContext& node) {
                  return Common::utils::call_with_context(f, node);
              })) {}
    };

    py::class_<PyConversionExtension, std::shared_ptr<PyConversionExtension>, ConversionExtension> cls(
        m, "ConversionExtension", py::dynamic_attr());
    // pybind tries constructor overloads in registration order, so the OutputVector form is
    // attempted before the named one.
    cls.def(py::init([](const std::string& op_type, const PyConversionExtension::PyCreatorFunction& f) {
        return std::make_shared<PyConversionExtension>(op_type, f);
    }));
    cls.def(py::init([](const std::string& op_type, const PyConversionExtension::PyCreatorFunctionNamed& f) {
        return std::make_shared<PyConversionExtension>(op_type, f);
    }));
}

void regclass_frontend_ProgressReporterExtension(py::module m) {
    using Callback = ProgressReporterExtension::progress_notifier_callback;
    py::class_<ProgressReporterExtension, std::shared_ptr<ProgressReporterExtension>, qx::Extension> cls(
        m, "ProgressReporterExtension", py::dynamic_attr());
    cls.attr("__doc__") = "An extension class intented to use as progress reporting utility";
    cls.def(py::init([]() { return std::make_shared<ProgressReporterExtension>(); }));
    // Registered before the std::function forms, so a Python function takes this path and is
    // called with the GIL, with progress as float and two unsigned counts.
    cls.def(py::init([](py::function callback) {
        return std::make_shared<ProgressReporterExtension>(
            gil_safe_callback<float, unsigned int, unsigned int>(std::move(callback)));
    }));
    // These forms take callbacks already of the C++ notifier type and store them as they are.
    cls.def(py::init([](const Callback& callback) { return std::make_shared<ProgressReporterExtension>(callback); }));
    cls.def(py::init(
        [](Callback&& callback) { return std::make_shared<ProgressReporterExtension>(std::move(callback)); }));
    // Bound directly; it invokes whatever notifier the instance was built with.
    cls.def("report_progress", &ProgressReporterExtension::report_progress);
}

void regclass_frontend_TelemetryExtension(py::module m) {
    py::class_<TelemetryExtension, std::shared_ptr<TelemetryExtension>, qx::Extension> cls(m, "TelemetryExtension",
                                                                                          py::dynamic_attr());
    // Each Python function is wrapped separately: send_event gets three strings and an int, while
    // send_error and send_stack_trace each get two strings.
    cls.def(py::init([](const std::string& event_category, py::function send_event, py::function send_error,
                        py::function send_stack_trace) {
        return std::make_shared<TelemetryExtension>(
            event_category,
            gil_safe_callback<const std::string&, const std::string&, const std::string&, int>(std::move(send_event)),
            gil_safe_callback<const std::string&, const std::string&>(std::move(send_error)),
            gil_safe_callback<const std::string&, const std::string&>(std::move(send_stack_trace)));
    }));
    // Constructor taking the C++ callback types directly, tried after the Python-function form.
    cls.def(py::init<const std::string&, const TelemetryExtension::event_callback&,
                     const TelemetryExtension::error_callback&, const TelemetryExtension::error_callback&>());
    // These three forward to the stored callbacks; calling them from Python re-enters Python
    // through the GIL-safe wrappers.
    cls.def("send_event", &TelemetryExtension::send_event);
    cls.def("send_error", &TelemetryExtension::send_error);
    cls.def("send_stack_trace", &TelemetryExtension::send_stack_trace);
}

// No constructor is bound, so instances come only from C++ or from subclasses registered
// elsewhere.
void regclass_frontend_DecoderTransformationExtension(py::module m) {
    py::class_<DecoderTransformationExtension, std::shared_ptr<DecoderTransformationExtension>, qx::Extension>(
        m, "DecoderTransformationExtension", py::dynamic_attr());
}

void regclass_frontend_OpExtension(py::module m) {
    using OpExtension = OpExtensionBase<ConversionExtension>;
    // def_submodule gives the "frontend" submodule of `m`, so OpExtension is reached as
    // frontend.OpExtension.
    py::module frontend = m.def_submodule("frontend");
    py::class_<OpExtension, std::shared_ptr<OpExtension>, ConversionExtension> cls(frontend, "OpExtension",
                                                                                  py::dynamic_attr());
    // Adds the constructor forms whose attribute mapping is a string-to-string map.
    Common::utils::def_op_extension_forms<OpExtension, std::map<std::string, std::string>>(cls);
    Common::utils::def_named_op_extension_forms<OpExtension>(cls);
}
