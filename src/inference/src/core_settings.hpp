#pragma once
// The keys the Core answers itself rather than a device: its own settings (the model cache,
// memory mapping, ...) and those of the AUTO device, each with the type its value is kept as.

#include <string>
#include <vector>

#include "quorvix/base/any.hpp"
#include "quorvix/runtime/properties.hpp"

namespace qx::core_settings {

// A table of keys with their value readers and defaults.
class KeyTable {
public:
    struct Key {
        PropertyName name;
        Any (*read)(const Any&);
        Any default_value;
    };
    KeyTable(std::string owner, std::vector<Key> keys) : m_owner(std::move(owner)), m_keys(std::move(keys)) {}

    bool contains(const std::string& name) const { return find(name) != nullptr; }
    // The value read as the key's type; qx::Exception naming the key when it cannot be.
    Any read(const std::string& name, const Any& value) const;
    // The value kept in `values`, else the default; qx::Exception for a write-only key.
    Any get(const std::string& name, const AnyMap& values) const;
    std::vector<PropertyName> names() const;

private:
    const Key* find(const std::string& name) const;

    std::string m_owner;
    std::vector<Key> m_keys;
};

// The Core's own keys (CACHE_DIR, ENABLE_MMAP, ...).
const KeyTable& core_keys();
// The keys of the AUTO device (MULTI_DEVICE_PRIORITIES, ...).
const KeyTable& auto_keys();

// "CPU,GPU," or "CPU, GPU" -> {"CPU", "GPU"}.
std::vector<std::string> split_devices(const std::string& list);

}  // namespace qx::core_settings
