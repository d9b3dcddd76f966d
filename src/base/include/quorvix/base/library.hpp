#pragma once
// The shared-library loader: the one place that loads libraries, finds their symbols and unloads
// them. Device plugins, front ends, front-end extension libraries and extension libraries all
// come through it.
//
// Lifetime: one rule. A SharedLibrary is a counted handle; its copies share one load, and the
// library is unloaded when the last copy goes, unless it was pinned: a pinned library stays
// loaded for the rest of the process, whatever handles come and go. Two loads of one library
// count apart: it unloads when the last handle of each is gone. Pin a library once its code
// may be needed beyond the handles. Plugins, front ends and front-end extension libraries are
// pinned when loaded (library::load): the objects they make may live anywhere. An extension
// library is pinned once one of its operations made a node (detail::create_extension_outputs):
// the node's destructor is the library's code.
//
// Failures: the loader says why a load or a look-up failed (SharedLibrary::Error: the error code
// and the loader's own explanation); each caller words its message. library::load and
// library::find word them for plugins and front ends.
//
// Threads: any call from any thread; copies of one handle may be used and dropped concurrently.
// The loader keeps no state of its own beyond each load.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace qx {

class SharedLibrary {
public:
    // Why a load or a look-up failed: errno at the failure (0 when the loader set none) and the
    // loader's explanation (empty when it gave none).
    struct Error {
        int code = 0;
        std::string reason;
    };

    SharedLibrary() = default;
    SharedLibrary(std::nullptr_t) {}  // an empty handle, as a null shared pointer

    // Loads `path` (a bare file name is searched the loader's way) with its symbols resolved now
    // and kept local. On failure: an empty handle, and `error` says why.
    static SharedLibrary load(const std::filesystem::path& path, Error& error);
    // The address of `symbol` in this (loaded) library; nullptr, with `error` filled, when it has none.
    void* find(const char* symbol, Error& error) const;
    // The library is never unloaded from now on. Idempotent; nothing for an empty handle.
    void pin() const;

    // The path the library was loaded by (empty for an empty handle).
    const std::filesystem::path& path() const;
    explicit operator bool() const { return m_load != nullptr; }

private:
    struct Load;
    std::shared_ptr<Load> m_load;
};

namespace library {

// Plugins and front ends: loads `path` and pins it. qx::Exception
// "Cannot load the library '<path>': <reason>" when it cannot.
SharedLibrary load(const std::filesystem::path& path);
// The address of `symbol`; qx::Exception "The library '<path>' has no entry point '<symbol>'" when
// the library has none.
void* find(const SharedLibrary& library, const char* symbol);

// The directory libquorvix was loaded from.
std::filesystem::path own_directory();
// The file a plugin or library name stands for: a path (it has a directory, or an extension and
// exists) made absolute; another name with an extension as it is, for the loader to search;
// else "lib" + name + ".so", beside libquorvix when it is there.
std::filesystem::path resolve(const std::string& name);
// The file an extension library path stands for: the absolute, weakly canonical form of `path`
// when it names an existing entry that is not a directory; otherwise `path` unchanged (also when
// reading the file system fails).
std::filesystem::path resolve_library_path(const std::filesystem::path& path);

}  // namespace library
}  // namespace qx
