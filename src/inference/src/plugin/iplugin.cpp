// Defaults of the device plugin interface: no remote contexts, extensions ignored.
#include "quorvix/runtime/plugin/iplugin.hpp"

#include "quorvix/base/except.hpp"
#include "quorvix/runtime/plugin/icompiled_model.hpp"
#include "quorvix/runtime/plugin/iremote_context.hpp"

namespace qx {

IPlugin::~IPlugin() = default;

// This and the three following remote-context entry points always throw by default, each naming
// the device through get_device_name.
std::shared_ptr<ICompiledModel> IPlugin::compile_model(const std::shared_ptr<const Model>&,
                                                       const AnyMap&,
                                                       const RemoteContext&) const {
    QX_THROW("The device ", get_device_name(), " does not support remote contexts");
}

std::shared_ptr<ICompiledModel> IPlugin::import_model(std::istream&, const RemoteContext&, const AnyMap&) const {
    QX_THROW("The device ", get_device_name(), " does not support remote contexts");
}

std::shared_ptr<IRemoteContext> IPlugin::create_context(const AnyMap&) const {
    QX_THROW("The device ", get_device_name(), " does not support remote contexts");
}

std::shared_ptr<IRemoteContext> IPlugin::get_default_context(const AnyMap&) const {
    QX_THROW("The device ", get_device_name(), " does not support remote contexts");
}

// Extensions are accepted and dropped.
void IPlugin::add_extension(const std::vector<Extension::Ptr>&) {}

// The extensions are not used: the stream and properties go unchanged to the plain import_model,
// so the result is the same as importing without extensions.
std::shared_ptr<ICompiledModel> IPlugin::import_model_with_extensions(std::istream& model,
                                                                      const AnyMap& properties,
                                                                      const std::vector<Extension::Ptr>&) const {
    return import_model(model, properties);
}

}  // namespace qx
