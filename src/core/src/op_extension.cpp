// Operation extensions and the library wrapper: out-of-line destructors (so their type
// records live in libquorvix and dynamic_cast works across dlopen'ed libraries) and the
// factory the IR reader uses to reach them.

#include "quorvix/core/op_extension.hpp"

#include <algorithm>

#include "quorvix/core/ir_reader.hpp"

namespace qx {

BaseOpExtension::~BaseOpExtension() = default;

namespace detail {

SOExtension::~SOExtension() = default;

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
    std::shared_ptr<SOExtension> wrapper;
    const auto op_extension = as_op_extension(extension, &wrapper);
    QX_ASSERT(op_extension, "The extension is not an operation extension");
    OutputVector outputs = op_extension->create_outputs(inputs, visitor);
    if (wrapper && !outputs.empty())
        wrapper->library().pin();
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
