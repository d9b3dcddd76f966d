#pragma once
// Loading extension libraries: shared libraries that export "create_extensions" (see
// extension.hpp), through the base floor's loader (quorvix/base/library.hpp). Each extension
// comes wrapped with the library's handle (detail::SOExtension); the library is unloaded when
// the last handle goes, unless a node made by its code pinned it.
//
// Library directory. Before a load the loader switches a process-wide library directory to the
// library's own directory and back afterwards; a process that never set one gets the empty
// directory on the first load, and keeps it. On this platform the dynamic loader finds a
// library's dependencies through the library's own run path, so the directory is the loader's
// own setting (what get_library_directory reports). A lock guards the whole save, switch, load
// and restore, so concurrent loads never see each other's directory.
//
// Failures are std::runtime_error with the texts below; the error code is errno (0 when the
// loader set none), followed by the loader's own explanation.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quorvix/base/library.hpp"
#include "quorvix/core/extension.hpp"

namespace qx::library {

// Loads the library; "Cannot load library \"<path>\": <code> <reason> from cwd: <cwd>" when it
// cannot be loaded.
SharedLibrary open_shared_library(const std::filesystem::path& path);

// The address of `symbol`: "Cannot get '<symbol>' content from unknown library!" for an empty
// handle, "GetProcAddress cannot locate method '<symbol>': <code> <reason>" when it is missing.
void* find_library_symbol(const SharedLibrary& library, const std::string& symbol);

// Calls the library's "create_extensions" and wraps each extension with the handle.
std::vector<Extension::Ptr> load_extension_library(const SharedLibrary& library);

// resolve_library_path, open_shared_library and load_extension_library in one.
std::vector<Extension::Ptr> load_extensions(const std::filesystem::path& path);

// The process-wide library directory; none before the first load.
std::optional<std::string> get_library_directory();

}  // namespace qx::library
