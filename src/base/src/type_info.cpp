/*
 * Implements comparison, hashing, cast checks and printing for DiscreteTypeInfo, treating a null
 * name or version_id as empty text. Equality compares hashes first and compares the text only when
 * they match; ordering compares name, then version.
 */
#include "quorvix/base/type_info.hpp"

#include <cstring>

namespace qx {

namespace {

const char* text_or_empty(const char* text) {
    return text ? text : "";
}

// <0, 0 or >0 as for strcmp, ordering by name first.
int compare(const DiscreteTypeInfo& a, const DiscreteTypeInfo& b) {
    if (int by_name = std::strcmp(text_or_empty(a.name), text_or_empty(b.name)))
        return by_name;
    return std::strcmp(text_or_empty(a.version_id), text_or_empty(b.version_id));
}

}  // namespace

// Computes the hash without storing it, so a const object pays compute_hash on every call while
// hash_value is 0.
uint64_t DiscreteTypeInfo::hash() const {
    return hash_value != 0 ? hash_value : compute_hash(name, version_id);
}

// Caches the hash in hash_value; a hash that is itself 0 is recomputed on each call.
uint64_t DiscreteTypeInfo::hash() {
    if (hash_value == 0)
        hash_value = compute_hash(name, version_id);
    return hash_value;
}

// Walks the parent chain from this type, so a type is castable to itself and to each ancestor.
bool DiscreteTypeInfo::is_castable(const DiscreteTypeInfo& target_type) const {
    for (const DiscreteTypeInfo* info = this; info; info = info->parent) {
        if (*info == target_type)
            return true;
    }
    return false;
}

std::string DiscreteTypeInfo::get_version() const {
    return text_or_empty(version_id);
}

// Gives "version::name", or the bare name when the version is empty.
DiscreteTypeInfo::operator std::string() const {
    const std::string version = get_version();
    return version.empty() ? text_or_empty(name) : version + "::" + text_or_empty(name);
}

bool DiscreteTypeInfo::operator==(const DiscreteTypeInfo& b) const {
    // Type checks run often (pattern matching, casts): different hashes settle most of them.
    return hash() == b.hash() && compare(*this, b) == 0;
}
bool DiscreteTypeInfo::operator!=(const DiscreteTypeInfo& b) const {
    return !(*this == b);
}
bool DiscreteTypeInfo::operator<(const DiscreteTypeInfo& b) const {
    return compare(*this, b) < 0;
}
bool DiscreteTypeInfo::operator<=(const DiscreteTypeInfo& b) const {
    return compare(*this, b) <= 0;
}
bool DiscreteTypeInfo::operator>(const DiscreteTypeInfo& b) const {
    return compare(*this, b) > 0;
}
bool DiscreteTypeInfo::operator>=(const DiscreteTypeInfo& b) const {
    return compare(*this, b) >= 0;
}

std::ostream& operator<<(std::ostream& s, const DiscreteTypeInfo& info) {
    return s << static_cast<std::string>(info);
}

}  // namespace qx
