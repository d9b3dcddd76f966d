// Extension libraries over dlopen: the handle, the library directory and the
// "create_extensions" entry (see extension_library.hpp).

#include "quorvix/core/extension_library.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>

#include "quorvix/core/op_extension.hpp"

namespace qx::library {
namespace {

std::mutex& directory_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Guarded by directory_mutex().
std::optional<std::string>& library_directory() {
    static std::optional<std::string> directory;
    return directory;
}

void shared_library_deleter(void* handle) {
    dlclose(handle);
}

// errno (0 when the loader set none) and the loader's explanation.
std::string loader_error(int code) {
    const char* reason = dlerror();
    return std::to_string(code) + (reason ? std::string(" ") + reason : std::string());
}

}  // namespace

std::filesystem::path resolve_library_path(const std::filesystem::path& path) {
    try {
        const auto absolute = std::filesystem::absolute(std::filesystem::weakly_canonical(path));
        const auto status = std::filesystem::status(absolute);
        if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
            return absolute;
    } catch (const std::runtime_error&) {
    }
    return path;
}

std::shared_ptr<void> open_shared_library(const std::filesystem::path& path) {
    void* handle = nullptr;
    int code = 0;
    {
        std::lock_guard<std::mutex> lock(directory_mutex());
        auto& directory = library_directory();
        if (!directory)
            directory = std::string();
        const std::optional<std::string> saved = directory;
        directory = (path.has_parent_path() ? path.parent_path() : path).string();
        errno = 0;
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        code = errno;
        directory = saved;
    }
    if (!handle) {
        const std::string error = loader_error(code);
        throw std::runtime_error("Cannot load library \"" + path.string() + "\": " + error +
                                 " from cwd: " + std::filesystem::current_path().string());
    }
    return std::shared_ptr<void>(handle, shared_library_deleter);
}

void* find_library_symbol(const std::shared_ptr<void>& library, const std::string& symbol) {
    if (!library)
        throw std::runtime_error("Cannot get '" + symbol + "' content from unknown library!");
    dlerror();
    errno = 0;
    void* address = dlsym(library.get(), symbol.c_str());
    if (!address) {
        const int code = errno;
        throw std::runtime_error("GetProcAddress cannot locate method '" + symbol + "': " + loader_error(code));
    }
    return address;
}

std::vector<Extension::Ptr> load_extension_library(const std::shared_ptr<void>& library) {
    auto create = reinterpret_cast<CreateExtensionsFunction>(find_library_symbol(library, create_extensions_entry));
    std::vector<Extension::Ptr> extensions;
    create(extensions);
    std::vector<Extension::Ptr> wrapped;
    wrapped.reserve(extensions.size());
    for (const auto& extension : extensions)
        wrapped.push_back(std::make_shared<detail::SOExtension>(extension, library));
    return wrapped;
}

std::vector<Extension::Ptr> load_extensions(const std::filesystem::path& path) {
    return load_extension_library(open_shared_library(resolve_library_path(path)));
}

std::optional<std::string> get_library_directory() {
    std::lock_guard<std::mutex> lock(directory_mutex());
    return library_directory();
}

}  // namespace qx::library
