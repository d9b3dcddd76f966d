/*
 * The CPU device. One process-wide plugin keeps default settings under a mutex. Each operation
 * first builds a CpuConfig from those defaults with the call's properties applied, and refuses
 * read-only, foreign or unknown keys before doing anything else. get_property answers read-only
 * keys from the system and the resolved config, while compile_model and import_model hand the
 * config to CpuCompiledModel. query_model reports every node as supported by this device.
 */
#include "cpu_plugin.hpp"

#include <fstream>

#include "cpu_compiled_model.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/core/ir_reader.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/core/shutdown.hpp"

namespace qx::cpu {
namespace {

// Read-only keys of the device.
const std::vector<std::string>& read_only_names() {
    static const std::vector<std::string> names = {
        supported_properties.name(),     available_devices.name(),
        device::full_name.name(),        device::architecture.name(),
        device::capabilities.name(),     range_for_streams.name(),
        range_for_async_infer_requests.name(), optimal_number_of_infer_requests.name(),
    };
    return names;
}

bool is_read_only(const std::string& name) {
    const auto& names = read_only_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The processor's model name, as the system reports it.
std::string processor_name() {
    // Takes the first "model name" line of /proc/cpuinfo. Falls back to "CPU" when the file cannot
    // be opened or has no such line.
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            // colon + 2 skips the colon and the space after it. The bound keeps substr from
            // throwing, so a line that ends right after the colon gives an empty name.
            if (colon != std::string::npos && colon + 2 <= line.size())
                return line.substr(colon + 2);
        }
    }
    return "CPU";
}

std::string architecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "arm64";
#else
    return "unknown";
#endif
}

}  // namespace

CpuPlugin::CpuPlugin() : IPlugin({get_quorvix_version().buildNumber, "Quorvix CPU device"}) {}

std::shared_ptr<CpuPlugin> CpuPlugin::instance() {
    // The mutex guards both creation and the shutdown reset. After shutdown has dropped the
    // plugin, a later call makes a new one and registers another reset.
    static std::mutex mutex;
    static std::shared_ptr<CpuPlugin> plugin;
    std::lock_guard<std::mutex> lock(mutex);
    if (!plugin) {
        plugin = std::make_shared<CpuPlugin>();
        plugin->set_device_name("CPU");
        detail::on_shutdown([] {
            std::lock_guard<std::mutex> lock(mutex);
            plugin.reset();
        });
    }
    return plugin;
}

CpuConfig CpuPlugin::config_with(const AnyMap& properties) const {
    // Read-only keys are checked first so their error says read-only; CpuConfig::set alone would
    // report them as unsupported.
    for (const auto& entry : properties)
        if (is_read_only(entry.first))
            CpuConfig::refuse(entry.first, true, "CPU device");
    CpuConfig config;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        config = m_config;
    }
    config.set(properties);
    return config;
}

void CpuPlugin::set_property(const AnyMap& properties) {
    CpuConfig config = config_with(properties);
    // m_config is replaced only after every property was accepted on the copy.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config = std::move(config);
}

Any CpuPlugin::get_property(const std::string& name, const AnyMap& arguments) const {
    // The arguments are validated for every name, even for read-only names whose answers do not
    // use the config.
    const CpuConfig config = config_with(arguments);
    if (name == supported_properties.name()) {
        std::vector<PropertyName> names;
        for (const auto& key : read_only_names())
            names.emplace_back(key, PropertyMutability::RO);
        for (const auto& key : CpuConfig::writable_names())
            names.emplace_back(key, PropertyMutability::RW);
        return names;
    }
    if (name == available_devices.name())
        return std::vector<std::string>{"0"};
    if (name == device::full_name.name())
        return processor_name();
    if (name == device::architecture.name())
        return architecture();
    if (name == device::capabilities.name())
        return std::vector<std::string>{device::capability::FP32, device::capability::EXPORT_IMPORT};
    if (name == range_for_streams.name())
        return std::tuple<uint32_t, uint32_t>{1u, static_cast<uint32_t>(hardware_threads())};
    if (name == range_for_async_infer_requests.name())
        return std::tuple<uint32_t, uint32_t, uint32_t>{1u, static_cast<uint32_t>(hardware_threads()), 1u};
    if (name == optimal_number_of_infer_requests.name())
        return config.optimal_requests();
    if (CpuConfig::is_writable(name))
        return config.get(name);
    // refuse never returns, so no return follows. For a key of another device, its error names
    // that device.
    CpuConfig::refuse(name, false, "CPU device");
}

std::shared_ptr<ICompiledModel> CpuPlugin::compile_model(const std::shared_ptr<const Model>& model,
                                                         const AnyMap& properties) const {
    QX_ASSERT(model, "compile_model needs a model");
    // The compiled model gets its own clone of the graph, built with the validated config.
    const CpuConfig config = config_with(properties);
    return CpuCompiledModel::create(model->clone(), shared_from_this(), config);
}

std::shared_ptr<ICompiledModel> CpuPlugin::import_model(std::istream& model, const AnyMap& properties) const {
    return import_model_with_extensions(model, properties, {});
}

std::shared_ptr<ICompiledModel> CpuPlugin::import_model_with_extensions(
    std::istream& model,
    const AnyMap& properties,
    const std::vector<Extension::Ptr>& extensions) const {
    // The Core's model cache marks what it imports with LOADED_FROM_CACHE.
    AnyMap settings = properties;
    bool from_cache = false;
    // LOADED_FROM_CACHE and hint::model are taken out of the settings, read as a flag and as the
    // source model, so only the rest reach import.
    if (const auto it = settings.find(loaded_from_cache.name()); it != settings.end()) {
        from_cache = it->second.read_any_as<bool>();
        settings.erase(it);
    }
    // The model compiled, for a blob that refers to its weights.
    std::shared_ptr<const Model> source;
    if (const auto it = settings.find(hint::model.name()); it != settings.end()) {
        source = it->second.as<std::shared_ptr<const Model>>();
        settings.erase(it);
    }
    // The device defaults are passed unchanged. The remaining settings go alongside them, and
    // import handles those settings itself.
    return CpuCompiledModel::import(model, shared_from_this(), config_with({}), settings, from_cache, source,
                                    operation_factory(extensions));
}

std::map<std::string, std::string> CpuPlugin::query_model(const std::shared_ptr<const Model>& model,
                                                          const AnyMap& properties) const {
    QX_ASSERT(model, "query_model needs a model");
    // The config is discarded; only the exceptions matter.
    config_with(properties);  // the same refusals as compile_model
    std::map<std::string, std::string> supported;
    // Every ordered node, parameters, constants and results included, is mapped to this device's
    // name. No node is checked against the kernels.
    for (const auto& node : model->get_ordered_ops())
        supported[node->get_friendly_name()] = get_device_name();
    return supported;
}

}  // namespace qx::cpu
