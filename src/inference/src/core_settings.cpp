/*
 * Tables of the keys the Core handles itself, each key with a reader that converts a given value
 * to the type it is kept as, and a default. `read` checks that a key exists and can be written,
 * then converts the value. `get` returns a stored value, or else the key's default. The Core table
 * and the AUTO table are each built once on first use. `split_devices` turns a comma-separated
 * device list into names.
 */
#include "core_settings.hpp"

#include "quorvix/base/except.hpp"

namespace qx::core_settings {
namespace {

// Conversion goes through read_any_as, so a value is accepted whenever it can be read as T.
template <class T>
Any read_as(const Any& value) {
    return Any(value.read_any_as<T>());
}

Any read_callbacks(const Any& value) {
    // Uses `as` rather than read_any_as, so no conversion from another held type is attempted.
    return Any(value.as<EncryptionCallbacks>());
}

// A device list: a list of names, or their text separated by commas.
Any read_priorities(const Any& value) {
    // {"CPU", "GPU"} becomes "CPU,GPU,". The trailing comma is dropped again by split_devices.
    if (value.is<std::vector<std::string>>()) {
        std::string text;
        for (const auto& device : value.as<std::vector<std::string>>())
            text += device + ",";
        return Any(text);
    }
    return Any(value.read_any_as<std::string>());
}

}  // namespace

// A linear search; with duplicate names, the first entry wins.
const KeyTable::Key* KeyTable::find(const std::string& name) const {
    for (const auto& key : m_keys)
        if (key.name == name)
            return &key;
    return nullptr;
}

Any KeyTable::read(const std::string& name, const Any& value) const {
    const Key* key = find(name);
    // An unknown key is refused before the read-only check.
    QX_ASSERT(key, "The ", m_owner, " does not support the property '", name, "'");
    QX_ASSERT(key->name.is_mutable(), "The property '", name, "' of the ", m_owner, " is read-only");
    // A conversion error is thrown again with the key and the owner named, e.g. "Cannot read the
    // value of the property 'X' for the Core: …".
    try {
        return key->read(value);
    } catch (const std::exception& e) {
        QX_THROW("Cannot read the value of the property '", name, "' for the ", m_owner, ": ", e.what());
    }
}

// The stored value is returned as it is, with no conversion; a key absent from `values` gets its
// default.
Any KeyTable::get(const std::string& name, const AnyMap& values) const {
    const Key* key = find(name);
    QX_ASSERT(key, "The ", m_owner, " does not support the property '", name, "'");
    QX_ASSERT(key->name.mutability() != PropertyMutability::WO, "The property '", name, "' of the ", m_owner,
              " can be set but not read");
    const auto it = values.find(name);
    return it != values.end() ? it->second : key->default_value;
}

// Names come back in table order, each with its mutability.
std::vector<PropertyName> KeyTable::names() const {
    std::vector<PropertyName> names;
    for (const auto& key : m_keys)
        names.push_back(key.name);
    return names;
}

// A function-local static is built once, on first call, and shared by all callers afterwards.
const KeyTable& core_keys() {
    static const KeyTable table(
        "Core",
        {
            {cache_dir.property_name(), read_as<std::string>, Any(std::string())},
            {cache_mode.property_name(), read_as<CacheMode>, Any(CacheMode::OPTIMIZE_SPEED)},
            {cache_encryption_callbacks.property_name(), read_callbacks, Any()},
            {enable_mmap.property_name(), read_as<bool>, Any(true)},
            {force_kvt_terminate.property_name(), read_as<bool>, Any(false)},
            {weights_path.property_name(), read_as<std::string>, Any(std::string())},
            {enable_weightless.property_name(), read_as<bool>, Any(false)},
            {hint::allow_auto_batching.property_name(), read_as<bool>, Any(true)},
            {auto_batch_timeout.property_name(), read_as<uint32_t>, Any(uint32_t{1000})},
        });
    return table;
}

const KeyTable& auto_keys() {
    using DeviceThresholds = std::map<std::string, unsigned int>;
    using CurveTable = std::map<std::string, std::map<unsigned int, float>>;
    // Like the Core table. The threshold and curve keys are kept as maps, with empty maps as their
    // defaults.
    static const KeyTable table(
        "AUTO device",
        {
            {device::priorities.property_name(), read_priorities, Any(std::string())},
            {zorlan_auto::device_bind_buffer.property_name(), read_as<bool>, Any(false)},
            {zorlan_auto::enable_startup_fallback.property_name(), read_as<bool>, Any(true)},
            {zorlan_auto::enable_runtime_fallback.property_name(), read_as<bool>, Any(true)},
            {zorlan_auto::compile_for_all.property_name(), read_as<bool>, Any(false)},
            {zorlan_auto::schedule_policy.property_name(), read_as<zorlan_auto::SchedulePolicy>,
             Any(zorlan_auto::SchedulePolicy::DEVICE_PRIORITY)},
            {zorlan_auto::devices_utilization_threshold.property_name(), read_as<DeviceThresholds>,
             Any(DeviceThresholds{})},
            {zorlan_auto::perf_curve_table.property_name(), read_as<CurveTable>, Any(CurveTable{})},
            {zorlan_auto::low_power_device.property_name(), read_as<std::string>, Any(std::string())},
        });
    return table;
}

// Only spaces are trimmed, and empty pieces are dropped: "CPU, GPU," gives "CPU" and "GPU", and
// ",," gives nothing.
std::vector<std::string> split_devices(const std::string& list) {
    std::vector<std::string> devices;
    std::string current;
    auto flush = [&] {
        const auto first = current.find_first_not_of(' ');
        const auto last = current.find_last_not_of(' ');
        if (first != std::string::npos)
            devices.push_back(current.substr(first, last - first + 1));
        current.clear();
    };
    for (char c : list) {
        if (c == ',')
            flush();
        else
            current += c;
    }
    flush();
    return devices;
}

}  // namespace qx::core_settings
