#pragma once
// qx::Extension: the base of every extension that Core::add_extension and the front ends accept
// (operation extensions, conversion extensions, ...). Extensions are told apart by dynamic_cast.
// A shared library provides extensions through its C entry point `create_extensions`:
//     extern "C" void create_extensions(std::vector<qx::Extension::Ptr>& extensions);

#include <memory>
#include <vector>

namespace qx {

class Extension {
public:
    using Ptr = std::shared_ptr<Extension>;
    virtual ~Extension();
};

// The entry point a shared library of extensions exports.
using CreateExtensionsFunction = void (*)(std::vector<Extension::Ptr>&);
inline constexpr const char* create_extensions_entry = "create_extensions";

}  // namespace qx
