/*
 * Gives the base front end. supported and load forward to the virtual supported_impl and
 * load_impl. The base reports no support, returns an empty name, and throws NotImplementedFailure
 * for loading, converting, decoding and normalizing. Extensions can be added one at a time, as a
 * list, or from a shared library, whose creation entry fills a list that is then added item by
 * item.
 */
#include "quorvix/frontend/frontend.hpp"

#include "quorvix/base/library.hpp"
#include "quorvix/core/model.hpp"
#include "quorvix/frontend/exception.hpp"

namespace qx::frontend {

FrontEnd::~FrontEnd() = default;

bool FrontEnd::supported(const std::vector<Any>& variants) const { return supported_impl(variants); }
InputModel::Ptr FrontEnd::load(const std::vector<Any>& variants) const { return load_impl(variants); }

bool FrontEnd::supported_impl(const std::vector<Any>&) const { return false; }
InputModel::Ptr FrontEnd::load_impl(const std::vector<Any>&) const { FRONT_END_NOT_IMPLEMENTED(load_impl); }

std::shared_ptr<Model> FrontEnd::convert(const InputModel::Ptr&) const { FRONT_END_NOT_IMPLEMENTED(convert); }
void FrontEnd::convert(const std::shared_ptr<Model>&) const { FRONT_END_NOT_IMPLEMENTED(convert); }
std::shared_ptr<Model> FrontEnd::convert_partially(const InputModel::Ptr&) const {
    FRONT_END_NOT_IMPLEMENTED(convert_partially);
}
std::shared_ptr<Model> FrontEnd::decode(const InputModel::Ptr&) const { FRONT_END_NOT_IMPLEMENTED(decode); }
void FrontEnd::normalize(const std::shared_ptr<Model>&) const { FRONT_END_NOT_IMPLEMENTED(normalize); }
std::string FrontEnd::get_name() const { return {}; }

void FrontEnd::add_extension(const std::shared_ptr<Extension>&) {
    // A front end that takes no extensions ignores them, as it ignores unknown options.
}

// Each item goes through the single-extension overload, so an override of that overload sees each
// one.
void FrontEnd::add_extension(const std::vector<std::shared_ptr<Extension>>& extensions) {
    for (const auto& extension : extensions)
        add_extension(extension);
}

void FrontEnd::add_extension(const std::filesystem::path& library_path) {
    // The path is resolved before loading.
    const SharedLibrary extension_library = library::load(library::resolve(library_path.string()));
    auto create = reinterpret_cast<CreateExtensionsFunction>(library::find(extension_library, create_extensions_entry));
    std::vector<Extension::Ptr> extensions;
    // The library's entry point fills the empty vector with the extensions it provides.
    create(extensions);
    add_extension(extensions);
}

}  // namespace qx::frontend
