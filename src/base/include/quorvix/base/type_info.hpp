#pragma once
// Type-information records: what kind of operation, pass or extension an object is, without
// relying on C++ RTTI (records compare by text, so they match across shared libraries).

#include <cstdint>
#include <ostream>
#include <string>

namespace qx {

class DiscreteTypeInfo {
public:
    // Texts are not owned: a record made at run time must keep them alive itself.
    const char* name = nullptr;
    const char* version_id = nullptr;
    const DiscreteTypeInfo* parent = nullptr;
    // 0 until computed; records built with the text constructor have it from the start.
    uint64_t hash_value = 0;

    constexpr DiscreteTypeInfo() = default;
    constexpr DiscreteTypeInfo(const char* name,
                               const char* version_id,
                               const DiscreteTypeInfo* parent = nullptr)
        : name(name),
          version_id(version_id),
          parent(parent),
          hash_value(compute_hash(name, version_id)) {}

    // The hash of name and version text; the const form never writes the record, the other one
    // stores what it computes.
    uint64_t hash() const;
    uint64_t hash();

    // True when this record or one of its ancestors equals `target_type`.
    bool is_castable(const DiscreteTypeInfo& target_type) const;

    // The version text, or "" when there is none.
    std::string get_version() const;

    // "opset1::Add", or just the name when there is no version text.
    operator std::string() const;

    // Records are equal when their names and version texts are; a null text counts as "".
    // Ordering is by name, then version text.
    bool operator==(const DiscreteTypeInfo& b) const;
    bool operator!=(const DiscreteTypeInfo& b) const;
    bool operator<(const DiscreteTypeInfo& b) const;
    bool operator<=(const DiscreteTypeInfo& b) const;
    bool operator>(const DiscreteTypeInfo& b) const;
    bool operator>=(const DiscreteTypeInfo& b) const;

    // FNV-1a over the name, a NUL byte and the version text (null texts as "").
    static constexpr uint64_t compute_hash(const char* name, const char* version_id) {
        uint64_t h = 14695981039346656037ull;
        auto add = [&h](const char* text) {
            for (const char* p = text; p && *p; ++p)
                h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211ull;
        };
        add(name);
        h *= 1099511628211ull;  // the separator byte 0
        add(version_id);
        return h;
    }
};

// Same text as the conversion to std::string.
std::ostream& operator<<(std::ostream& s, const DiscreteTypeInfo& info);

}  // namespace qx
