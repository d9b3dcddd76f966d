// The Core: the device registry, the settings each Core keeps per device, and the model roads
// (read, compile, import, query).
//
// Devices are shared: one plugin object per device and process. What a Core sets for a device
// stays with that Core; it travels to the device with every call (compile properties, or the
// arguments of get_property), so two Cores never see each other's settings.
//
// No lock of the Core is held while a device compiles, imports or answers, or while a model is
// read: those may run operations' code that calls back into Python.
#include "quorvix/runtime/core.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <streambuf>

#include <pugixml.hpp>

#include "core_blob.hpp"
#include "core_cache.hpp"
#include "quorvix/base/library.hpp"
#include "core_settings.hpp"
#include "cpu/cpu_plugin.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/core/extension_library.hpp"
#include "quorvix/core/ir_reader.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/frontend/manager.hpp"
#include "quorvix/runtime/plugin/icompiled_model.hpp"
#include "quorvix/runtime/plugin/iplugin.hpp"
#include "quorvix/runtime/plugin/iremote_context.hpp"

namespace qx {
namespace {

using core_settings::auto_keys;
using core_settings::core_keys;

constexpr const char* auto_device = "AUTO";

// "CPU.0" -> "CPU"; "AUTO:CPU,GPU" -> "AUTO".
std::string base_name(const std::string& device_name) {
    return device_name.substr(0, device_name.find_first_of(".:"));
}

// "GPU.1" -> "1"; "GPU.0.2" (tile 2 of GPU.0) -> "0"; "" for a name without an id.
std::string device_id(const std::string& device_name) {
    const std::string head = device_name.substr(0, device_name.find(':'));
    const auto dot = head.find('.');
    if (dot == std::string::npos)
        return {};
    return head.substr(dot + 1, head.find('.', dot + 1) - dot - 1);
}

// The extension of a path in lower case (".xml").
std::string extension_of(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// The one road for models of other formats: the front end that supports the model reads and
// converts it, with the Core's extensions (it takes the kinds it consults: conversion extensions,
// progress, telemetry). `model` is a path or a std::istream*.
template <class Source>
std::shared_ptr<Model> read_with_front_end(const Source& model,
                                           const std::string& what,
                                           bool enable_mmap,
                                           const std::vector<Extension::Ptr>& extensions) {
    frontend::FrontEndManager manager;
    const auto front_end = manager.load_by_model(model);
    if (!front_end)
        QX_THROW("Cannot read ", what, ": it is neither an IR model (.xml with .bin weights) nor a model that a ",
                 "front end reads");
    front_end->add_extension(extensions);
    return front_end->convert(front_end->load(model, enable_mmap));
}

// The keys read_model takes, all of them the reader's; any other key is refused, as compile_model
// refuses a key no device takes.
void check_read_config(const AnyMap& properties) {
    static const std::vector<std::string> read_keys = {enable_mmap.name()};
    for (const auto& entry : properties)
        if (std::find(read_keys.begin(), read_keys.end(), entry.first) == read_keys.end())
            QX_THROW("read_model does not support the property '", entry.first, "'; it takes: ", read_keys.front());
}

// The maps of DEVICE_PROPERTIES: device name -> its properties.
AnyMap as_map(const Any& value, const char* what) {
    if (!value.is<AnyMap>())
        QX_THROW("The value of ", device::properties.name(), " must map device names to maps of their properties; ",
                 what, " is not a map");
    return value.as<AnyMap>();
}

void check_blob_device(const std::string& blob_device, const std::string& device) {
    if (base_name(blob_device) != base_name(device))
        QX_THROW("The blob holds a model compiled for device ", blob_device,
                 "; it cannot be imported for device ", device);
}

// Reads a blob held in memory without copying it.
class MemoryBuffer : public std::streambuf {
public:
    MemoryBuffer(const char* data, size_t size) {
        char* begin = const_cast<char*>(data);  // never written: there is no put area
        setg(begin, begin, begin + size);
    }
};

}  // namespace

class Core::Impl {
public:
    // The plugin of a device name, with or without an id; qx::Exception for an unknown device or
    // an id the device does not have.
    std::shared_ptr<IPlugin> plugin(const std::string& device_name) {
        auto found = plugin_of(base_name(device_name));
        if (const std::string id = device_id(device_name); !id.empty()) {
            const auto ids = found->get_property(available_devices.name(), {}).as<std::vector<std::string>>();
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
                std::string names;
                for (const auto& name : available_device_names())
                    names += (names.empty() ? "" : ", ") + name;
                QX_THROW("Device '", device_name, "' does not exist; the devices are: ", names);
            }
        }
        return found;
    }

    // What get_available_devices answers: a device with several ids once per id ("GPU.0").
    std::vector<std::string> available_device_names() {
        std::vector<std::string> devices;
        for (const auto& name : device_names()) {
            std::vector<std::string> ids;
            try {
                ids = plugin_of(name)->get_property(available_devices.name(), {}).as<std::vector<std::string>>();
            } catch (const std::exception&) {
                continue;  // a plugin that does not load or answer offers no device
            }
            if (ids.size() <= 1)
                devices.push_back(name);
            else
                for (const auto& id : ids)
                    devices.push_back(name + "." + id);
        }
        return devices;
    }

    std::shared_ptr<IPlugin> plugin_of(const std::string& device) {
        if (device == "CPU") {
            remember(device);
            return cpu::CpuPlugin::instance();
        }
        if (device.empty() || device == auto_device)
            QX_THROW("The AUTO device has no plugin of its own; this call needs a real device");
        std::filesystem::path path;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const auto it = registered.find(device);
            if (it == registered.end())
                QX_THROW("Device '", device, "' is not registered in this Core; the devices are: ", list_devices());
            if (it->second.plugin) {
                used_devices.insert(device);
                return it->second.plugin;
            }
            path = it->second.path;
        }
        // Loaded without the Core's lock: the library's own code runs.
        std::shared_ptr<IPlugin> loaded = load_plugin(path, device);
        std::vector<Extension::Ptr> known_extensions;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto& entry = registered[device];
            if (!entry.plugin)
                entry.plugin = loaded;
            loaded = entry.plugin;
            used_devices.insert(device);
            known_extensions = extensions;
        }
        if (!known_extensions.empty())
            loaded->add_extension(known_extensions);
        return loaded;
    }

    // The process's plugin object of a library and device name, created on first use.
    static std::shared_ptr<IPlugin> load_plugin(const std::filesystem::path& path, const std::string& device) {
        static std::mutex plugins_mutex;
        static std::map<std::pair<std::string, std::string>, std::weak_ptr<IPlugin>> plugins;
        const auto key = std::make_pair(path.string(), device);
        {
            std::lock_guard<std::mutex> lock(plugins_mutex);
            if (auto existing = plugins[key].lock())
                return existing;
        }
        const SharedLibrary plugin_library = library::load(path);
        auto create = reinterpret_cast<CreatePluginFunction>(library::find(plugin_library, create_plugin_entry));
        std::shared_ptr<IPlugin> created;
        create(created);
        QX_ASSERT(created, "The plugin library '", path.string(), "' created no plugin for device '", device, "'");
        created->set_device_name(device);
        std::lock_guard<std::mutex> lock(plugins_mutex);
        if (auto existing = plugins[key].lock())
            return existing;
        plugins[key] = created;
        return created;
    }

    std::vector<std::string> device_names() const {
        std::vector<std::string> names = {"CPU"};
        std::lock_guard<std::mutex> lock(mutex);
        names.insert(names.end(), registration_order.begin(), registration_order.end());
        return names;
    }

    // Called with the lock held.
    std::string list_devices() const {
        std::string text = "CPU";
        for (const auto& name : registration_order)
            text += (text.empty() ? "" : ", ") + name;
        return text;
    }

    // The device AUTO compiles on: the first available of its priority list (from the device
    // name "AUTO:A,B", else MULTI_DEVICE_PRIORITIES), or the first device there is.
    std::string choose_device(const std::string& device_name, const AnyMap& auto_values) const {
        std::vector<std::string> candidates;
        const auto colon = device_name.find(':');
        if (colon != std::string::npos)
            candidates = core_settings::split_devices(device_name.substr(colon + 1));
        else
            candidates = core_settings::split_devices(
                auto_keys().get(device::priorities.name(), auto_values).as<std::string>());
        const auto devices = device_names();
        if (candidates.empty())
            return devices.front();
        for (const auto& candidate : candidates)
            if (std::find(devices.begin(), devices.end(), base_name(candidate)) != devices.end())
                return candidate;
        std::string available;
        for (const auto& name : devices)
            available += (available.empty() ? "" : ", ") + name;
        QX_THROW("AUTO found none of the devices ", device_name.substr(colon == std::string::npos ? 0 : colon + 1),
                 " among the available ones: ", available);
    }

    // What a call for a device sends it: the Core's settings of the device, then the call's
    // properties (with their DEVICE_PROPERTIES entry for the device); the Core's own keys and
    // AUTO's stay behind. For AUTO, `device_name` becomes the chosen device.
    AnyMap device_call(std::string& device_name, const AnyMap& properties) {
        const bool is_auto = device_name.empty() || base_name(device_name) == auto_device;
        AnyMap auto_values;
        AnyMap given;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto_values = device_settings[auto_device];
            given = is_auto ? auto_values : AnyMap{};
        }
        for (const auto& [name, value] : properties)
            given[name] = value;
        if (is_auto) {
            for (const auto& [name, value] : given)
                if (auto_keys().contains(name))
                    auto_values[name] = auto_keys().read(name, value);
            device_name = choose_device(device_name, auto_values);
        }
        AnyMap call;
        {
            std::lock_guard<std::mutex> lock(mutex);
            call = device_settings[base_name(device_name)];
        }
        for (const auto& [name, value] : given) {
            if (name == device::properties.name()) {
                for (const auto& [device, values] : as_map(value, "the value"))
                    if (device == base_name(device_name) || device == device_name)
                        for (const auto& entry : as_map(values, "an entry"))
                            call[entry.first] = entry.second;
            } else if (!core_keys().contains(name) && !auto_keys().contains(name) && !is_per_call(name)) {
                call[name] = value;
            }
        }
        // The id in the name ("GPU.1") reaches the device as DEVICE_ID, over any other setting.
        if (const std::string id = device_id(device_name); !id.empty())
            call[device::id.name()] = id;
        return call;
    }

    // Keys that only say something about one compile or import call.
    static bool is_per_call(const std::string& name) {
        return name == hint::model.name() || name == hint::compiled_blob.name();
    }

    // Settings for one device, checked by the device (it answers a query with them applied);
    // kept only with `apply`.
    void set_device_settings(const std::string& device_name, const AnyMap& properties, bool apply = true) {
        const std::string device = base_name(device_name);
        AnyMap next;
        {
            std::lock_guard<std::mutex> lock(mutex);
            next = device_settings[device];
        }
        for (const auto& [name, value] : properties)
            next[name] = value;
        plugin(device_name)->get_property(supported_properties.name(), next);  // also checks an id
        if (!apply)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& [name, value] : properties)
            device_settings[device][name] = value;
    }

    void set_core_setting(const std::string& name, const Any& value, bool apply = true) {
        Any read = core_keys().read(name, value);
        if (!apply)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        core_values[name] = std::move(read);
    }

    // All or nothing: every key is checked (every device of DEVICE_PROPERTIES included) before
    // any is kept.
    void set_properties(const std::string& device_name, const AnyMap& properties) {
        write_properties(device_name, properties, false);
        write_properties(device_name, properties, true);
    }

    void write_properties(const std::string& device_name, const AnyMap& properties, bool apply) {
        const bool is_auto = base_name(device_name) == auto_device;
        AnyMap for_device;
        for (const auto& [name, value] : properties) {
            if (core_keys().contains(name)) {
                set_core_setting(name, value, apply);
            } else if (name == device::properties.name()) {
                for (const auto& [device, values] : as_map(value, "the value"))
                    write_properties(device, as_map(values, "an entry"), apply);
            } else if (is_auto && auto_keys().contains(name)) {
                Any read = auto_keys().read(name, value);
                if (!apply)
                    continue;
                std::lock_guard<std::mutex> lock(mutex);
                device_settings[auto_device][name] = std::move(read);
            } else {
                for_device[name] = value;
            }
        }
        if (for_device.empty())
            return;
        if (is_auto) {
            // Checked by the device AUTO would choose now, kept for whichever it chooses later.
            std::string target = auto_device;
            device_call(target, {});
            AnyMap next;
            {
                std::lock_guard<std::mutex> lock(mutex);
                next = device_settings[base_name(target)];
            }
            for (const auto& [name, value] : for_device)
                next[name] = value;
            plugin(target)->get_property(supported_properties.name(), next);
            if (!apply)
                return;
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& [name, value] : for_device)
                device_settings[auto_device][name] = value;
        } else {
            set_device_settings(device_name, for_device, apply);
        }
    }

    // Keys of no Core table go to every device.
    void write_global(const AnyMap& properties, bool apply) {
        AnyMap for_devices;
        for (const auto& [name, value] : properties) {
            if (core_keys().contains(name))
                set_core_setting(name, value, apply);
            else if (name == device::properties.name())
                write_properties({}, {{name, value}}, apply);
            else
                for_devices[name] = value;
        }
        if (for_devices.empty())
            return;
        // Each device takes the keys it lists as writable (a plugin that does not load takes none).
        // A key no device takes goes to the CPU device, whose refusal names the key's owner.
        std::vector<std::pair<std::string, AnyMap>> shares;
        AnyMap untaken = for_devices;
        for (const auto& device : device_names()) {
            AnyMap share;
            for (const auto& name : writable_keys(device)) {
                if (const auto it = for_devices.find(name); it != for_devices.end()) {
                    share.insert(*it);
                    untaken.erase(name);
                }
            }
            if (!share.empty())
                shares.emplace_back(device, std::move(share));
        }
        if (!untaken.empty())
            set_device_settings("CPU", untaken, apply);
        for (const auto& [device, share] : shares)
            set_device_settings(device, share, apply);
    }

    CompiledModel compile(const std::shared_ptr<const Model>& model,
                          const std::string& device_name,
                          const AnyMap& properties) {
        QX_ASSERT(model, "compile_model needs a model");
        std::string device = device_name;
        const AnyMap call = device_call(device, properties);
        auto device_plugin = plugin(device);
        const auto cache = cache_settings(properties);
        if (!cache || !can_export(*device_plugin))
            return CompiledModel(device_plugin->compile_model(model, call));

        // OPTIMIZE_SIZE entries leave out the weights the model holds: they are taken from it again.
        AnyMap keyed = call;
        keyed[cache_mode.name()] = cache->mode;
        const std::string key = model_cache::key(*model, base_name(device), keyed);
        if (key.empty())
            return CompiledModel(device_plugin->compile_model(model, call));
        if (auto blob = model_cache::load(*cache, key)) {
            try {
                std::istringstream stream(*blob);
                check_blob_device(blob::read_header(stream), device);
                AnyMap cached_call = call;
                cached_call[loaded_from_cache.name()] = true;
                if (cache->mode == CacheMode::OPTIMIZE_SIZE)
                    cached_call[hint::model.name()] = model;
                return CompiledModel(device_plugin->import_model_with_extensions(stream, cached_call, extension_snapshot()));
            } catch (const Exception&) {
                // A stale or damaged entry: compile again and replace it.
            }
        }
        const auto compiled = device_plugin->compile_model(model, call);
        std::ostringstream blob;
        try {
            blob::write_header(blob, device_plugin->get_device_name());
            compiled->export_model(blob, {{cache_mode.name(), cache->mode}, {hint::model.name(), model}});
        } catch (const Exception&) {
            return CompiledModel(compiled);  // not cached, still compiled
        }
        model_cache::store(*cache, key, blob.str());
        return CompiledModel(compiled);
    }

    std::vector<Extension::Ptr> extension_snapshot() const {
        std::lock_guard<std::mutex> lock(mutex);
        return extensions;
    }

    // The cache a compile call uses: its own CACHE_DIR (and callbacks), else the Core's.
    std::optional<model_cache::Settings> cache_settings(const AnyMap& properties) const {
        AnyMap values;
        {
            std::lock_guard<std::mutex> lock(mutex);
            values = core_values;
        }
        for (const char* name : {cache_dir.name(), cache_encryption_callbacks.name(), cache_mode.name()})
            if (const auto it = properties.find(name); it != properties.end())
                values[name] = core_keys().read(name, it->second);
        const auto dir = core_keys().get(cache_dir.name(), values).as<std::string>();
        if (dir.empty())
            return std::nullopt;
        model_cache::Settings settings{dir, {}, core_keys().get(cache_mode.name(), values).as<CacheMode>()};
        if (const auto it = values.find(cache_encryption_callbacks.name()); it != values.end())
            settings.callbacks = it->second.as<EncryptionCallbacks>();
        return settings;
    }

    // Whether the device exports compiled models (what the cache needs).
    static bool can_export(const IPlugin& plugin) {
        try {
            const auto capabilities =
                plugin.get_property(device::capabilities.name(), {}).as<std::vector<std::string>>();
            return std::find(capabilities.begin(), capabilities.end(), device::capability::EXPORT_IMPORT) !=
                   capabilities.end();
        } catch (const std::exception&) {
            return false;
        }
    }

    // The keys a device lists as writable; none for a plugin that does not load.
    std::vector<std::string> writable_keys(const std::string& device) {
        std::vector<std::string> names;
        try {
            const Any listed = plugin(device)->get_property(supported_properties.name(), {});
            for (const auto& name : listed.as<std::vector<PropertyName>>())
                if (name.is_mutable())
                    names.push_back(name);
        } catch (const Exception&) {
        }
        return names;
    }

    // The devices this Core has used (what unload_plugin can let go).
    void remember(const std::string& device) {
        std::lock_guard<std::mutex> lock(mutex);
        used_devices.insert(device);
    }

    struct Registered {
        std::filesystem::path path;
        std::shared_ptr<IPlugin> plugin;  // once loaded
    };

    mutable std::mutex mutex;
    std::map<std::string, AnyMap> device_settings;  // by device name ("CPU", "AUTO")
    AnyMap core_values;
    std::set<std::string> used_devices;
    std::map<std::string, Registered> registered;
    std::vector<std::string> registration_order;
    std::vector<Extension::Ptr> extensions;
};

Core::Core(const std::filesystem::path& xml_config_file) : m_impl(std::make_shared<Impl>()) {
    if (!xml_config_file.empty())
        register_plugins(xml_config_file);
}

Core::~Core() = default;

// --- models --------------------------------------------------------------------------------

std::shared_ptr<Model> Core::read_model(const std::filesystem::path& model_path,
                                        const std::filesystem::path& bin_path,
                                        const AnyMap& properties) const {
    check_read_config(properties);
    if (!std::filesystem::exists(model_path))
        QX_THROW("Cannot read the model: the file '", model_path.string(), "' does not exist");
    const auto mmap_setting = properties.find(enable_mmap.name());
    const bool map_weights = mmap_setting != properties.end()
                                 ? core_keys().read(enable_mmap.name(), mmap_setting->second).as<bool>()
                                 : get_property(enable_mmap.name()).as<bool>();
    if (extension_of(model_path) == ".xml")
        return read_ir(model_path, bin_path, operation_factory(m_impl->extension_snapshot()), map_weights);
    return read_with_front_end(model_path, "the model '" + model_path.string() + "'", map_weights,
                               m_impl->extension_snapshot());
}

std::shared_ptr<Model> Core::read_model(const std::string& model, const Tensor& weights) const {
    const auto start = model.find_first_not_of(" \t\r\n");
    if (start != std::string::npos && model[start] == '<')
        return read_ir(model, weights, operation_factory(m_impl->extension_snapshot()));
    std::istringstream stream(model);
    return read_with_front_end(static_cast<std::istream*>(&stream), "a model given in memory", false,
                               m_impl->extension_snapshot());
}

CompiledModel Core::compile_model(const std::shared_ptr<const Model>& model,
                                  const std::string& device_name,
                                  const AnyMap& properties) {
    return m_impl->compile(model, device_name, properties);
}

CompiledModel Core::compile_model(const std::shared_ptr<const Model>& model, const AnyMap& properties) {
    return m_impl->compile(model, auto_device, properties);
}

CompiledModel Core::compile_model(const std::filesystem::path& model_path,
                                  const std::string& device_name,
                                  const AnyMap& properties) {
    return m_impl->compile(read_model(model_path), device_name, properties);
}

CompiledModel Core::compile_model(const std::filesystem::path& model_path, const AnyMap& properties) {
    return m_impl->compile(read_model(model_path), auto_device, properties);
}

CompiledModel Core::compile_model(const std::string& model,
                                  const Tensor& weights,
                                  const std::string& device_name,
                                  const AnyMap& properties) {
    // The weights may view the caller's memory for this call only, and the model's constants
    // would keep viewing it: give them a copy.
    Tensor own_weights;
    if (weights) {
        own_weights = Tensor(weights.get_element_type(), weights.get_shape());
        weights.copy_to(own_weights);
    }
    return m_impl->compile(read_model(model, own_weights), device_name, properties);
}

CompiledModel Core::compile_model(const std::shared_ptr<const Model>& model,
                                  const RemoteContext& context,
                                  const AnyMap& properties) {
    QX_ASSERT(model, "compile_model needs a model");
    QX_ASSERT(context, "compile_model needs a remote context");
    std::string device = context.get_device_name();
    const AnyMap call = m_impl->device_call(device, properties);
    return CompiledModel(m_impl->plugin(device)->compile_model(model, call, context));
}

CompiledModel Core::import_model(std::istream& model_stream, const std::string& device_name, const AnyMap& properties) {
    const std::string blob_device = blob::read_header(model_stream);
    std::string device = device_name;
    if (device.empty() || base_name(device) == auto_device)
        device = blob_device;
    check_blob_device(blob_device, device);
    const AnyMap call = m_impl->device_call(device, properties);
    return CompiledModel(
        m_impl->plugin(device)->import_model_with_extensions(model_stream, call, m_impl->extension_snapshot()));
}

CompiledModel Core::import_model(const Tensor& compiled_blob, const std::string& device_name, const AnyMap& properties) {
    QX_ASSERT(compiled_blob, "import_model needs a tensor holding the blob");
    QX_ASSERT(compiled_blob.is_continuous(), "import_model needs the blob in dense memory");
    MemoryBuffer buffer(static_cast<const char*>(compiled_blob.data()), compiled_blob.get_byte_size());
    std::istream stream(&buffer);
    return import_model(stream, device_name, properties);
}

CompiledModel Core::import_model(std::istream& model_stream, const RemoteContext& context, const AnyMap& properties) {
    QX_ASSERT(context, "import_model needs a remote context");
    const std::string blob_device = blob::read_header(model_stream);
    std::string device = context.get_device_name();
    check_blob_device(blob_device, device);
    const AnyMap call = m_impl->device_call(device, properties);
    return CompiledModel(m_impl->plugin(device)->import_model(model_stream, context, call));
}

SupportedOpsMap Core::query_model(const std::shared_ptr<const Model>& model,
                                  const std::string& device_name,
                                  const AnyMap& properties) const {
    QX_ASSERT(model, "query_model needs a model");
    std::string device = device_name;
    const AnyMap call = m_impl->device_call(device, properties);
    return m_impl->plugin(device)->query_model(model, call);
}

// --- properties ----------------------------------------------------------------------------

void Core::set_property(const AnyMap& properties) {
    // All or nothing, as for one device.
    m_impl->write_global(properties, false);
    m_impl->write_global(properties, true);
}

void Core::set_property(const std::string& device_name, const AnyMap& properties) {
    m_impl->set_properties(device_name, properties);
}

Any Core::get_property(const std::string& device_name, const std::string& name, const AnyMap& arguments) const {
    if (core_keys().contains(name)) {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        return core_keys().get(name, m_impl->core_values);
    }
    const bool is_auto = device_name.empty() || base_name(device_name) == auto_device;
    if (is_auto) {
        AnyMap auto_values;
        {
            std::lock_guard<std::mutex> lock(m_impl->mutex);
            auto_values = m_impl->device_settings[auto_device];
        }
        if (auto_keys().contains(name))
            return auto_keys().get(name, auto_values);
        if (name == supported_properties.name()) {
            auto names = auto_keys().names();
            names.emplace_back(device::full_name.name(), PropertyMutability::RO);
            return names;
        }
        if (name == device::full_name.name())
            return std::string("Automatic device selection");
    }
    std::string device = device_name;
    const AnyMap call = m_impl->device_call(device, arguments);
    return m_impl->plugin(device)->get_property(name, call);
}

Any Core::get_property(const std::string& device_name, const std::string& name) const {
    return get_property(device_name, name, {});
}

Any Core::get_property(const std::string& name) const {
    if (name == supported_properties.name())
        return core_keys().names();
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return core_keys().get(name, m_impl->core_values);
}

// --- devices -------------------------------------------------------------------------------

std::vector<std::string> Core::get_available_devices() const {
    return m_impl->available_device_names();
}

std::map<std::string, Version> Core::get_versions(const std::string& device_name) const {
    const std::string device = base_name(device_name);
    if (device.empty() || device == auto_device)
        return {{auto_device, Version{get_quorvix_version().buildNumber, "Automatic device selection"}}};
    return {{device, m_impl->plugin(device)->get_version()}};
}

void Core::register_plugin(const std::string& plugin, const std::string& device_name, const AnyMap& config) {
    QX_ASSERT(!device_name.empty() && device_name.find_first_of(".:") == std::string::npos,
              "A device name must not be empty nor contain '.' or ':': '", device_name, "'");
    QX_ASSERT(device_name != "CPU" && device_name != auto_device, "Device '", device_name, "' is built in");
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    QX_ASSERT(!m_impl->registered.count(device_name), "Device '", device_name, "' is already registered");
    m_impl->registered[device_name] = {library::resolve(plugin), nullptr};
    m_impl->registration_order.push_back(device_name);
    // The configuration becomes this Core's settings of the device, checked when it loads.
    for (const auto& [name, value] : config)
        m_impl->device_settings[device_name][name] = value;
}

// The file lists plugins as
//   <quorvix><plugins><plugin name="DEV" location="libdev.so"><properties>
//     <property key="K" value="V"/></properties></plugin></plugins></quorvix>
// with locations relative to the file's directory (or names the loader searches for).
void Core::register_plugins(const std::filesystem::path& xml_config_file) {
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_file(xml_config_file.c_str());
    if (!parsed)
        QX_THROW("Cannot read the plugins file '", xml_config_file.string(), "': ", parsed.description());
    const pugi::xml_node plugins = document.child("quorvix").child("plugins");
    if (!plugins)
        QX_THROW("The plugins file '", xml_config_file.string(), "' has no <quorvix><plugins> element");
    for (const pugi::xml_node plugin : plugins.children("plugin")) {
        const std::string name = plugin.attribute("name").as_string();
        std::filesystem::path location = plugin.attribute("location").as_string();
        QX_ASSERT(!name.empty() && !location.empty(), "Each <plugin> of the plugins file '", xml_config_file.string(),
                  "' needs a name and a location");
        if (location.is_relative()) {
            const auto beside = (std::filesystem::absolute(xml_config_file).parent_path() / location).lexically_normal();
            if (location.has_parent_path() || std::filesystem::exists(beside))
                location = beside;
        }
        AnyMap config;
        for (const pugi::xml_node property : plugin.child("properties").children("property"))
            config[property.attribute("key").as_string()] = std::string(property.attribute("value").as_string());
        register_plugin(location.string(), name, config);
    }
}

void Core::unload_plugin(const std::string& device_name) {
    const std::string device = base_name(device_name);
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    if (!m_impl->used_devices.erase(device))
        QX_THROW("Cannot unload device '", device_name, "': this Core has not loaded its plugin");
    // The next use creates the plugin again (or takes the one other Cores still use).
    if (const auto it = m_impl->registered.find(device); it != m_impl->registered.end())
        it->second.plugin.reset();
}

// A device of an id ("GPU.1") gets the id as DEVICE_ID among the parameters.
RemoteContext Core::create_context(const std::string& device_name, const AnyMap& params) {
    auto plugin = m_impl->plugin(device_name);
    AnyMap given = params;
    if (const std::string id = device_id(device_name); !id.empty())
        given[device::id.name()] = id;
    return RemoteContext(plugin->create_context(given));
}

RemoteContext Core::get_default_context(const std::string& device_name) {
    auto plugin = m_impl->plugin(device_name);
    AnyMap params;
    if (const std::string id = device_id(device_name); !id.empty())
        params[device::id.name()] = id;
    return RemoteContext(plugin->get_default_context(params));
}

// --- extensions ----------------------------------------------------------------------------

// Each extension comes wrapped with the library's handle: the library stays loaded while the
// Core (or a node the extensions made) needs it.
void Core::add_extension(const std::filesystem::path& library_path) {
    add_extension(library::load_extensions(library_path));
}

void Core::add_extension(const Extension::Ptr& extension) {
    add_extension(std::vector<Extension::Ptr>{extension});
}

void Core::add_extension(const std::vector<Extension::Ptr>& extensions) {
    for (const auto& extension : extensions)
        QX_ASSERT(extension, "add_extension needs extensions, not empty pointers");
    std::vector<std::shared_ptr<IPlugin>> loaded;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        m_impl->extensions.insert(m_impl->extensions.end(), extensions.begin(), extensions.end());
        for (const auto& entry : m_impl->registered)
            if (entry.second.plugin)
                loaded.push_back(entry.second.plugin);
    }
    // Devices hear of them without the Core's lock held.
    cpu::CpuPlugin::instance()->add_extension(extensions);
    for (const auto& plugin : loaded)
        plugin->add_extension(extensions);
}

}  // namespace qx
