// Extension libraries: the library directory, the texts of the extension road and the
// "create_extensions" entry (see extension_library.hpp).

#include "quorvix/core/extension_library.hpp"

#include <mutex>
#include <stdexcept>

#include "quorvix/core/op_extension.hpp"

namespace qx::library {
namespace {

// One process-wide mutex, created on first use, that serialises every read and write of the
// library directory.
std::mutex& directory_mutex() {
    static std::mutex mutex;
    return mutex;
}

// Guarded by directory_mutex().
std::optional<std::string>& library_directory() {
    // Unset until the first open_shared_library call; while a load is under way it holds the
    // folder of the library being loaded.
    static std::optional<std::string> directory;
    return directory;
}

// The code, then the loader's explanation when it gave one.
std::string describe(const SharedLibrary::Error& error) {
    return std::to_string(error.code) + (error.reason.empty() ? "" : " " + error.reason);
}

}  // namespace

SharedLibrary open_shared_library(const std::filesystem::path& path) {
    SharedLibrary library;
    SharedLibrary::Error error;
    {
        std::lock_guard<std::mutex> lock(directory_mutex());
        auto& directory = library_directory();
        // An unset directory becomes an empty string, so after the first load the restored value
        // is "" rather than unset.
        if (!directory)
            directory = std::string();
        const std::optional<std::string> saved = directory;
        // For "plugins/libfoo.so" this is "plugins"; a bare "libfoo.so" has no parent and is used
        // whole.
        directory = (path.has_parent_path() ? path.parent_path() : path).string();
        // The load runs with the lock held, so no other thread reads or changes the directory
        // until it is put back.
        library = SharedLibrary::load(path, error);
        directory = saved;
    }
    // The message carries the loader's code and reason plus the current working directory.
    if (!library)
        throw std::runtime_error("Cannot load library \"" + path.string() + "\": " + describe(error) +
                                 " from cwd: " + std::filesystem::current_path().string());
    return library;
}

void* find_library_symbol(const SharedLibrary& library, const std::string& symbol) {
    if (!library)
        throw std::runtime_error("Cannot get '" + symbol + "' content from unknown library!");
    SharedLibrary::Error error;
    void* address = library.find(symbol.c_str(), error);
    // A missing symbol throws, so callers never get a null address.
    if (!address)
        throw std::runtime_error("GetProcAddress cannot locate method '" + symbol + "': " + describe(error));
    return address;
}

std::vector<Extension::Ptr> load_extension_library(const SharedLibrary& library) {
    // Looks up the create_extensions entry, casts it to CreateExtensionsFunction and lets it fill
    // a fresh vector.
    auto create = reinterpret_cast<CreateExtensionsFunction>(find_library_symbol(library, create_extensions_entry));
    std::vector<Extension::Ptr> extensions;
    create(extensions);
    std::vector<Extension::Ptr> wrapped;
    wrapped.reserve(extensions.size());
    // Each created extension is wrapped together with the library handle, one wrapper per
    // extension, in the order the library gave them.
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
