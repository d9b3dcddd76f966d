#pragma once
// qx::Core: the runtime object. It reads models, compiles them for devices, imports exported
// compiled models, and manages devices (plugins), their properties and extensions.
//
// Devices: "CPU" is built in; "AUTO" (and the forms without a device name) picks the best
// available device; further devices are plugins loaded from shared libraries on first use
// (register_plugin, register_plugins). Several Core objects share each device's plugin object.
//
// Every member is safe to call from several threads. No lock of the Core is held while a device
// or an extension runs code that may call back into Python.

#include <filesystem>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvix/base/any.hpp"
#include "quorvix/core/extension.hpp"
#include "quorvix/core/version.hpp"
#include "quorvix/runtime/compiled_model.hpp"
#include "quorvix/runtime/properties.hpp"
#include "quorvix/runtime/remote_context.hpp"
#include "quorvix/base/tensor.hpp"

namespace qx {

class Model;

// Operation friendly name -> the device that supports it.
using SupportedOpsMap = std::map<std::string, std::string>;

class Core {
public:
    // `xml_config_file`: an XML file of plugins to register (see register_plugins); empty for
    // none.
    explicit Core(const std::filesystem::path& xml_config_file = {});
    ~Core();

    // --- models ---
    // Reads a model file. An empty `bin_path` looks for the .bin file named like the .xml and
    // reads the model without weights when there is none.
    std::shared_ptr<Model> read_model(const std::filesystem::path& model_path,
                                      const std::filesystem::path& bin_path = {},
                                      const AnyMap& properties = {}) const;
    // Reads a model from its text (IR XML) and a u8 tensor of its weights.
    std::shared_ptr<Model> read_model(const std::string& model, const Tensor& weights) const;

    CompiledModel compile_model(const std::shared_ptr<const Model>& model,
                                const std::string& device_name,
                                const AnyMap& properties = {});
    CompiledModel compile_model(const std::shared_ptr<const Model>& model, const AnyMap& properties = {});
    CompiledModel compile_model(const std::filesystem::path& model_path,
                                const std::string& device_name,
                                const AnyMap& properties = {});
    CompiledModel compile_model(const std::filesystem::path& model_path, const AnyMap& properties = {});
    // From the model text and its weights. The weights may be a view of the caller's memory,
    // valid only during the call: whatever the compiled model keeps is copied.
    CompiledModel compile_model(const std::string& model,
                                const Tensor& weights,
                                const std::string& device_name,
                                const AnyMap& properties = {});
    CompiledModel compile_model(const std::shared_ptr<const Model>& model,
                                const RemoteContext& context,
                                const AnyMap& properties = {});

    // Reads a blob written by CompiledModel::export_model; it must be for `device_name`.
    CompiledModel import_model(std::istream& model_stream,
                               const std::string& device_name,
                               const AnyMap& properties = {});
    CompiledModel import_model(const Tensor& compiled_blob,
                               const std::string& device_name,
                               const AnyMap& properties = {});
    CompiledModel import_model(std::istream& model_stream,
                               const RemoteContext& context,
                               const AnyMap& properties = {});

    SupportedOpsMap query_model(const std::shared_ptr<const Model>& model,
                                const std::string& device_name,
                                const AnyMap& properties = {}) const;

    // --- properties ---
    // Without a device name: the Core's own properties (CACHE_DIR, ...) and those every device
    // takes.
    void set_property(const AnyMap& properties);
    void set_property(const std::string& device_name, const AnyMap& properties);
    Any get_property(const std::string& device_name, const std::string& name, const AnyMap& arguments) const;
    Any get_property(const std::string& device_name, const std::string& name) const;
    Any get_property(const std::string& name) const;
    template <class T, PropertyMutability M>
    T get_property(const std::string& device_name, const Property<T, M>& property) const {
        return get_property(device_name, property.name()).template as<T>();
    }

    // --- devices ---
    // Device names with ids where a device has several ("CPU", "GPU.0", ...).
    std::vector<std::string> get_available_devices() const;
    std::map<std::string, Version> get_versions(const std::string& device_name) const;
    // Registers a device from a plugin library (a path, or a bare name searched beside libquorvix).
    void register_plugin(const std::string& plugin, const std::string& device_name, const AnyMap& config = {});
    // Registers the plugins an XML file lists:
    //   <quorvix><plugins><plugin name="DEV" location="libdev.so"><properties>
    //     <property key="K" value="V"/></properties></plugin></plugins></quorvix>
    void register_plugins(const std::filesystem::path& xml_config_file);
    void unload_plugin(const std::string& device_name);

    RemoteContext create_context(const std::string& device_name, const AnyMap& params);
    RemoteContext get_default_context(const std::string& device_name);

    // --- extensions ---
    // Loads a shared library and adds the extensions its `create_extensions` gives.
    void add_extension(const std::filesystem::path& library_path);
    void add_extension(const Extension::Ptr& extension);
    void add_extension(const std::vector<Extension::Ptr>& extensions);

    class Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

}  // namespace qx
