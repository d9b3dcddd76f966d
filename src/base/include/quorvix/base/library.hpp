#pragma once
// Shared libraries the Core loads: device plugins and extension libraries.
//
// A library stays loaded for the rest of the process once loaded: objects made by its code
// (plugins, compiled models, extensions, values they hand out) may live anywhere, and unloading
// the code under them would break them.

#include <filesystem>
#include <string>

namespace qx::library {

// Loads the library (once per path); qx::Exception with the loader's reason when it cannot.
void* load(const std::filesystem::path& path);
// The address of `symbol` in a loaded library; qx::Exception when the library has none.
void* find(void* library, const std::filesystem::path& path, const char* symbol);
// The directory libquorvix was loaded from.
std::filesystem::path own_directory();
// The file a plugin or library name stands for: a path (it has a directory, or an extension and
// exists) made absolute; another name with an extension as it is, for the loader to search;
// else "lib" + name + ".so", beside libquorvix when it is there.
std::filesystem::path resolve(const std::string& name);

}  // namespace qx::library
