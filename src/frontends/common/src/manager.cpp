/*
 * Finds and creates front ends. The manager starts with the built-in front ends whose libraries
 * exist on disk. It loads a library only when a front end is first created from it, and then keeps
 * the library's factory. A front end is chosen by name, or by trying entries in order until one
 * supports the model. Registering adds a factory or replaces the one under an existing name.
 */
#include "quorvix/frontend/manager.hpp"

#include "quorvix/base/library.hpp"
#include "quorvix/frontend/exception.hpp"

namespace qx::frontend {
namespace {

// Built-in front ends, in the order load_by_model asks them.
struct BuiltIn {
    const char* name;
    const char* library;
};
// Order matters: load_by_model returns the first of these that supports the model.
constexpr BuiltIn built_in[] = {{"onnx", "quorvix_onnx_frontend"},
                                {"pytorch", "quorvix_pytorch_frontend"},
                                {"jax", "quorvix_jax_frontend"},
                                {"tf", "quorvix_tensorflow_frontend"},
                                {"paddle", "quorvix_paddle_frontend"}};

// The factory a front-end library provides, after checking its interface version.
FrontEndFactory factory_of_library(const std::filesystem::path& path) {
    const SharedLibrary front_end_library = library::load(path);
    auto version = reinterpret_cast<FrontEndVersion (*)()>(library::find(front_end_library, "get_api_version"));
    // The interface version is checked before get_front_end_data is looked up, so a mismatched
    // library never has its front-end data read.
    FRONT_END_INITIALIZATION_CHECK(version() == QX_FRONTEND_API_VERSION, "The front-end library '", path.string(),
                                   "' has interface version ", version(), "; expected ", QX_FRONTEND_API_VERSION);
    auto data = reinterpret_cast<FrontEndPluginInfo* (*)()>(library::find(front_end_library, "get_front_end_data"));
    // The unique_ptr owns the returned info and deletes it on return; only the creator is kept.
    std::unique_ptr<FrontEndPluginInfo> info(data());
    FRONT_END_INITIALIZATION_CHECK(info && info->m_creator, "The front-end library '", path.string(),
                                   "' provides no front end");
    return info->m_creator;
}

}  // namespace

struct FrontEndManager::Impl {
    struct Entry {
        std::string name;
        std::filesystem::path library;  // empty once `creator` is known
        FrontEndFactory creator;
    };
    std::vector<Entry> entries;

    Impl() {
        for (const auto& front_end : built_in) {
            const auto path = library::resolve(front_end.library);
            // Libraries that do not exist are skipped without error, so get_available_front_ends
            // lists only the front ends present.
            if (std::filesystem::exists(path))
                entries.push_back({front_end.name, path, {}});
        }
    }

    Entry* find(const std::string& name) {
        for (auto& entry : entries)
            if (entry.name == name)
                return &entry;
        return nullptr;
    }

    FrontEnd::Ptr create(Entry& entry) {
        // The factory is read from the library on first use only and reused after that.
        if (!entry.creator)
            entry.creator = factory_of_library(entry.library);
        return entry.creator();
    }
};

FrontEndManager::FrontEndManager() : m_impl(std::make_unique<Impl>()) {}
FrontEndManager::FrontEndManager(FrontEndManager&&) noexcept = default;
FrontEndManager& FrontEndManager::operator=(FrontEndManager&&) noexcept = default;
FrontEndManager::~FrontEndManager() = default;

FrontEnd::Ptr FrontEndManager::load_by_framework(const std::string& framework) {
    auto* entry = m_impl->find(framework);
    FRONT_END_GENERAL_CHECK(entry, "FrontEnd for Framework ", framework, " is not found");
    return m_impl->create(*entry);
}

FrontEnd::Ptr FrontEndManager::load_by_model(const std::vector<Any>& variants) { return load_by_model_impl(variants); }

FrontEnd::Ptr FrontEndManager::load_by_model_impl(const std::vector<Any>& variants) {
    for (auto& entry : m_impl->entries) {
        FrontEnd::Ptr front_end;
        try {
            // A library that throws on loading or has the wrong version is skipped. Because no
            // creator is stored for it, it is tried again on the next call.
            front_end = m_impl->create(entry);
        } catch (const Exception&) {
            continue;  // a library that cannot be loaded supports nothing
        }
        if (front_end && front_end->supported(variants))
            return front_end;
    }
    // Returns nullptr when no entry supports the model.
    return nullptr;
}

std::vector<std::string> FrontEndManager::get_available_front_ends() {
    std::vector<std::string> names;
    for (const auto& entry : m_impl->entries)
        names.push_back(entry.name);
    return names;
}

void FrontEndManager::register_front_end(const std::string& name, FrontEndFactory creator) {
    FRONT_END_GENERAL_CHECK(creator, "The front end '", name, "' has no factory");
    // Registering an existing name replaces its factory and keeps its place in the order.
    if (auto* entry = m_impl->find(name)) {
        entry->creator = std::move(creator);
        return;
    }
    // New names go to the end, so load_by_model tries them last.
    m_impl->entries.push_back({name, {}, std::move(creator)});
}

void FrontEndManager::register_front_end(const std::string& name, const std::string& library_path) {
    // Unlike the built-ins, this library is loaded and checked right away.
    register_front_end(name, factory_of_library(library::resolve(library_path)));
}

}  // namespace qx::frontend
