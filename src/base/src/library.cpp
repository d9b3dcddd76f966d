#include "quorvix/base/library.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "quorvix/base/except.hpp"

namespace qx::library {

void* load(const std::filesystem::path& path) {
    static std::mutex mutex;
    static std::map<std::string, void*> loaded;
    std::lock_guard<std::mutex> lock(mutex);
    const std::string key = path.string();
    if (const auto it = loaded.find(key); it != loaded.end())
        return it->second;
    void* handle = dlopen(key.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        QX_THROW("Cannot load the library '", key, "': ", reason ? reason : "unknown reason");
    }
    loaded.emplace(key, handle);
    return handle;
}

void* find(void* library, const std::filesystem::path& path, const char* symbol) {
    dlerror();
    void* address = dlsym(library, symbol);
    if (!address)
        QX_THROW("The library '", path.string(), "' has no entry point '", symbol, "'");
    return address;
}

std::filesystem::path own_directory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&own_directory), &info) && info.dli_fname)
        return std::filesystem::absolute(info.dli_fname).parent_path();
    return {};
}

std::filesystem::path resolve(const std::string& name) {
    const std::filesystem::path given(name);
    // A path is fixed now: the library loads on first use, perhaps after the working directory
    // changed. A file name found nowhere here is left for the loader to search.
    if (given.has_parent_path() || (given.has_extension() && std::filesystem::exists(given)))
        return std::filesystem::absolute(given);
    if (given.has_extension())
        return given;
    const std::filesystem::path file = "lib" + name + ".so";
    const auto beside = own_directory() / file;
    return std::filesystem::exists(beside) ? beside : file;
}

}  // namespace qx::library
