/*
 * Builds the numbered operation sets from a registry that operation units fill as they load; each
 * entry names a type and the first opset it joins. build_opset(n) keeps, per type name, the entry
 * with the highest since_opset not above n, so a newer version replaces an older one from its
 * opset on. The opsets are built lazily on the first get_opset, and a later registration rebuilds
 * the opsets it affects. Lookup inside an OpSet is by type name.
 */
#include "quorvix/core/opset.hpp"

#include <atomic>
#include <string>

#include "quorvix/base/except.hpp"

namespace qx {

namespace {

// Opsets are numbered 1 to this value; get_opset and register_operation assert that range.
constexpr int newest_opset = 16;

struct Registration {
    int since_opset;
    const DiscreteTypeInfo* type_info;
    OpSet::Factory factory;
};

// Filled by the registrations of the operation units while the library loads.
std::vector<Registration>& registrations() {
    // A function-local static is built on its first call, so registrations made during static
    // initialization reach it whatever the order units initialize in.
    static std::vector<Registration> all;
    return all;
}

OpSet build_opset(int number) {
    OpSet opset("opset" + std::to_string(number));
    // For each type name keep the newest version introduced up to this opset.
    std::map<std::string, const Registration*> newest;
    for (const auto& registration : registrations()) {
        if (registration.since_opset > number)
            continue;
        auto& chosen = newest[registration.type_info->name];
        // On equal since_opset the first registration seen stays.
        if (!chosen || chosen->since_opset < registration.since_opset)
            chosen = &registration;
    }
    for (const auto& [name, registration] : newest)
        opset.insert(*registration->type_info, registration->factory);
    return opset;
}

}  // namespace

std::shared_ptr<Node> OpSet::create(const std::string& type_name) const {
    const auto found = m_by_name.find(type_name);
    // An unknown name yields nullptr; otherwise the stored factory makes a new node.
    return found == m_by_name.end() ? nullptr : found->second.factory();
}

bool OpSet::contains_type(const std::string& type_name) const {
    return m_by_name.count(type_name) != 0;
}

bool OpSet::contains_type(const DiscreteTypeInfo& type_info) const {
    // A null name is looked up as the empty string. A name match also needs equal type info, so
    // another version under the same name does not count.
    const auto found = m_by_name.find(type_info.name ? type_info.name : "");
    return found != m_by_name.end() && *found->second.type_info == type_info;
}

std::vector<const DiscreteTypeInfo*> OpSet::get_type_info_set() const {
    std::vector<const DiscreteTypeInfo*> infos;
    for (const auto& [name, entry] : m_by_name)
        infos.push_back(entry.type_info);
    return infos;
}

void OpSet::insert(const DiscreteTypeInfo& type_info, Factory factory) {
    // Inserting a name already present replaces its entry, keeping one version per name.
    m_by_name[type_info.name] = Entry{&type_info, factory};
}

// The opsets, built on first use. Operations of a library loaded later (an extension) join
// them as the library registers them.
static std::vector<OpSet>& built_opsets() {
    static std::vector<OpSet> opsets = [] {
        std::vector<OpSet> all;
        for (int n = 1; n <= newest_opset; ++n)
            all.push_back(build_opset(n));
        return all;
    }();
    return opsets;
}

static std::atomic<bool> opsets_built{false};

const OpSet& get_opset(int number) {
    QX_ASSERT(number >= 1 && number <= newest_opset, "There is no opset ", number);
    auto& opsets = built_opsets();
    // The flag is set after the opsets exist, telling later registrations to rebuild them.
    opsets_built = true;
    return opsets[number - 1];
}

const OpSet& get_opset8() {
    return get_opset(8);
}

const OpSet& get_opset13() {
    return get_opset(13);
}

const OpSet& get_opset16() {
    return get_opset(16);
}

const std::map<std::string, std::function<const OpSet&()>>& get_available_opsets() {
    static const auto opsets = [] {
        std::map<std::string, std::function<const OpSet&()>> all;
        for (int n = 1; n <= newest_opset; ++n)
            all.emplace("opset" + std::to_string(n), [n]() -> const OpSet& { return get_opset(n); });
        return all;
    }();
    return opsets;
}

namespace detail {

bool register_operation(int since_opset, const DiscreteTypeInfo& type_info, OpSet::Factory factory) {
    QX_ASSERT(since_opset >= 1 && since_opset <= newest_opset, "Operation ", type_info.name,
              " names opset ", since_opset);
    registrations().push_back({since_opset, &type_info, factory});
    // Before any get_opset nothing is rebuilt, because the lazy build will include this
    // registration.
    if (opsets_built)
        for (int n = since_opset; n <= newest_opset; ++n)
            built_opsets()[n - 1] = build_opset(n);
    return true;
}

}  // namespace detail
}  // namespace qx
