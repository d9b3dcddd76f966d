// The shared-library loader over dlopen (see library.hpp): the only unit that calls the dynamic
// loader.

#include "quorvix/base/library.hpp"

#include <dlfcn.h>
#include <link.h>

#include <cerrno>
#include <mutex>

#include "quorvix/base/except.hpp"

namespace qx {

// One load of a library: unloaded when the last handle goes, unless pinned.
struct SharedLibrary::Load {
    Load(void* handle, const std::filesystem::path& path) : handle(handle), path(path) {}
    ~Load() { dlclose(handle); }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

    void* const handle;
    const std::filesystem::path path;
    std::once_flag pinned;
};

namespace {

// `code` and the loader's explanation of its latest failure on this thread.
SharedLibrary::Error loader_error(int code) {
    const char* reason = dlerror();
    return {code, reason ? reason : ""};
}

}  // namespace

SharedLibrary SharedLibrary::load(const std::filesystem::path& path, Error& error) {
    errno = 0;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        error = loader_error(errno);
        return {};
    }
    SharedLibrary library;
    try {
        library.m_load = std::make_shared<Load>(handle, path);
    } catch (...) {
        dlclose(handle);
        throw;
    }
    return library;
}

void* SharedLibrary::find(const char* symbol, Error& error) const {
    QX_ASSERT(m_load, "No library to find '", symbol, "' in");
    dlerror();
    errno = 0;
    void* address = dlsym(m_load->handle, symbol);
    if (!address)
        error = loader_error(errno);
    return address;
}

void SharedLibrary::pin() const {
    if (!m_load)
        return;
    std::call_once(m_load->pinned, [this] {
        link_map* map = nullptr;
        if (dlinfo(m_load->handle, RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name)
            return;
        // A further reference, marked never-unload, that nothing releases.
        dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    });
}

const std::filesystem::path& SharedLibrary::path() const {
    static const std::filesystem::path none;
    return m_load ? m_load->path : none;
}

namespace library {

SharedLibrary load(const std::filesystem::path& path) {
    SharedLibrary::Error error;
    const SharedLibrary library = SharedLibrary::load(path, error);
    if (!library)
        QX_THROW("Cannot load the library '", path.string(), "': ", error.reason.empty() ? "unknown reason" : error.reason);
    library.pin();
    return library;
}

void* find(const SharedLibrary& library, const char* symbol) {
    SharedLibrary::Error error;
    void* address = library.find(symbol, error);
    if (!address)
        QX_THROW("The library '", library.path().string(), "' has no entry point '", symbol, "'");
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

}  // namespace library
}  // namespace qx
