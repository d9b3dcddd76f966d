// Operation extensions and the library wrapper: out-of-line destructors (so their type
// records live in libquorvix and dynamic_cast works across dlopen'ed libraries) and the
// factory the IR reader uses to reach them.

#include "quorvix/core/op_extension.hpp"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>

#include "quorvix/core/ir_reader.hpp"

namespace qx {

BaseOpExtension::~BaseOpExtension() = default;

namespace detail {

SOExtension::~SOExtension() = default;

void SOExtension::keep_loaded() const {
    if (!m_library)
        return;
    std::call_once(m_kept_loaded, [this] {
        link_map* map = nullptr;
        if (dlinfo(m_library.get(), RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name)
            return;
        // A further reference marked "never unload": the library outlives every handle from now on.
        dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    });
}

std::shared_ptr<BaseOpExtension> as_op_extension(const Extension::Ptr& extension,
                                                 std::shared_ptr<SOExtension>* library) {
    auto wrapper = std::dynamic_pointer_cast<SOExtension>(extension);
    if (library)
        *library = wrapper;
    return std::dynamic_pointer_cast<BaseOpExtension>(wrapper ? wrapper->extension() : extension);
}

OutputVector create_extension_outputs(const Extension::Ptr& extension,
                                      const OutputVector& inputs,
                                      AttributeVisitor& visitor) {
    std::shared_ptr<SOExtension> library;
    const auto op_extension = as_op_extension(extension, &library);
    QX_ASSERT(op_extension, "The extension is not an operation extension");
    OutputVector outputs = op_extension->create_outputs(inputs, visitor);
    if (library && !outputs.empty())
        library->keep_loaded();
    return outputs;
}

}  // namespace detail

OperationFactory operation_factory(std::vector<Extension::Ptr> extensions) {
    // The last added extension of a type wins, as a later add_extension overrides an earlier one.
    std::reverse(extensions.begin(), extensions.end());
    return [extensions = std::move(extensions)](const std::string& type, const std::string& version,
                                                const OutputVector& inputs, AttributeVisitor& visitor) {
        for (const auto& extension : extensions) {
            const auto op_extension = detail::as_op_extension(extension);
            if (!op_extension)
                continue;
            const DiscreteTypeInfo& info = op_extension->get_type_info();
            if (type == info.name && version == info.version_id)
                return detail::create_extension_outputs(extension, inputs, visitor);
        }
        return OutputVector{};
    };
}

}  // namespace qx
