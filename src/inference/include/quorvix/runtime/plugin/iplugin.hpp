#pragma once
// The device plugin interface. A device is one IPlugin object per process, shared by every
// Core. A plugin library exports
//     extern "C" void create_plugin_engine(std::shared_ptr<qx::IPlugin>& plugin);
// The Core sets the plugin's device name (the name it was registered under) before first use.

#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvix/base/any.hpp"
#include "quorvix/core/extension.hpp"
#include "quorvix/core/version.hpp"

namespace qx {

class ICompiledModel;
class IRemoteContext;
class Model;
class RemoteContext;

class IPlugin : public std::enable_shared_from_this<IPlugin> {
public:
    virtual ~IPlugin();

    const std::string& get_device_name() const { return m_device_name; }
    void set_device_name(const std::string& name) { m_device_name = name; }
    const Version& get_version() const { return m_version; }

    virtual std::shared_ptr<ICompiledModel> compile_model(const std::shared_ptr<const Model>& model,
                                                          const AnyMap& properties) const = 0;
    // Compiles for a remote context of this device; the default refuses.
    virtual std::shared_ptr<ICompiledModel> compile_model(const std::shared_ptr<const Model>& model,
                                                          const AnyMap& properties,
                                                          const RemoteContext& context) const;
    // Reads what the device's ICompiledModel::export_model wrote (the Core has already read and
    // checked its own header).
    virtual std::shared_ptr<ICompiledModel> import_model(std::istream& model, const AnyMap& properties) const = 0;
    virtual std::shared_ptr<ICompiledModel> import_model(std::istream& model,
                                                         const RemoteContext& context,
                                                         const AnyMap& properties) const;

    // Properties: unknown keys and read-only keys throw qx::Exception naming the key.
    virtual void set_property(const AnyMap& properties) = 0;
    virtual Any get_property(const std::string& name, const AnyMap& arguments) const = 0;

    // Operation friendly name -> device name, for the operations the device runs.
    virtual std::map<std::string, std::string> query_model(const std::shared_ptr<const Model>& model,
                                                           const AnyMap& properties) const = 0;

    // Remote contexts; the defaults refuse (the device has no memory of its own).
    virtual std::shared_ptr<IRemoteContext> create_context(const AnyMap& params) const;
    virtual std::shared_ptr<IRemoteContext> get_default_context(const AnyMap& params) const;

    // Extensions added to the Core reach every plugin; the default ignores them.
    virtual void add_extension(const std::vector<Extension::Ptr>& extensions);
    // import_model for a Core that holds operation extensions: a blob may hold their operations.
    // The default ignores them.
    virtual std::shared_ptr<ICompiledModel> import_model_with_extensions(
        std::istream& model,
        const AnyMap& properties,
        const std::vector<Extension::Ptr>& extensions) const;

protected:
    explicit IPlugin(Version version = {"", ""}) : m_version(version) {}

private:
    std::string m_device_name;
    Version m_version;
};

using CreatePluginFunction = void (*)(std::shared_ptr<IPlugin>&);
inline constexpr const char* create_plugin_entry = "create_plugin_engine";

}  // namespace qx
