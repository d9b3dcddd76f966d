#pragma once
// Operation extensions: how the core makes an operation that no opset holds. The IR reader
// (through Core::read_model and model import) and NodeFactory ask an extension for the type a
// layer names; the extension builds the operation over the given inputs, reads its attributes
// from the visitor and returns its outputs.
//
// detail::SOExtension wraps an extension that came from a shared library together with the
// library's handle, so the library stays loaded while the wrapper lives. Once such an
// extension made a node, the library is pinned, loaded for the rest of the process
// (create_extension_outputs): a node's destructor and its shared-pointer bookkeeping are the
// library's own code, which no handle count can safely outlive.

#include <memory>
#include <string>
#include <vector>

#include "quorvix/base/except.hpp"
#include "quorvix/base/library.hpp"
#include "quorvix/core/extension.hpp"
#include "quorvix/core/node.hpp"

namespace qx {

class AttributeVisitor;

class BaseOpExtension : public Extension {
public:
    using Ptr = std::shared_ptr<BaseOpExtension>;
    // The operation type the extension provides: name and version as the IR names them.
    virtual const DiscreteTypeInfo& get_type_info() const = 0;
    ~BaseOpExtension() override;
    // A new operation over `inputs` with its attributes read from `visitor`; its outputs.
    virtual OutputVector create_outputs(const OutputVector& inputs, AttributeVisitor& visitor) const = 0;
    // Further extensions that come with this one.
    virtual std::vector<Extension::Ptr> companion_extensions() const = 0;
};

// The extension of an operation class T with a default constructor.
template <class T>
class OpExtension : public BaseOpExtension {
public:
    OpExtension() {
        const DiscreteTypeInfo& ext_type = T::get_type_info_static();
        QX_ASSERT(ext_type.name != nullptr && ext_type.version_id != nullptr,
                  "Extension type should have information about operation set and operation type.");
    }
    const DiscreteTypeInfo& get_type_info() const override { return T::get_type_info_static(); }
    OutputVector create_outputs(const OutputVector& inputs, AttributeVisitor& visitor) const override {
        auto node = std::make_shared<T>();
        node->set_arguments(inputs);
        if (node->visit_attributes(visitor))
            node->constructor_validate_and_infer_types();
        return node->outputs();
    }
    std::vector<Extension::Ptr> companion_extensions() const override { return {}; }
};

namespace detail {

class SOExtension : public Extension {
public:
    SOExtension(const Extension::Ptr& extension, const SharedLibrary& library)
        : m_library(library),
          m_extension(extension) {}
    ~SOExtension() override;

    const Extension::Ptr& extension() const { return m_extension; }
    const SharedLibrary& library() const { return m_library; }

private:
    SharedLibrary m_library;  // declared first: outlives the extension
    Extension::Ptr m_extension;
};

// The operation extension inside `extension` (unwrapping a library wrapper), or nullptr; `library`
// receives the wrapper when there is one.
std::shared_ptr<BaseOpExtension> as_op_extension(const Extension::Ptr& extension,
                                                 std::shared_ptr<SOExtension>* library = nullptr);

// Outputs of `extension`'s new operation; a library wrapper's library is pinned from then on.
OutputVector create_extension_outputs(const Extension::Ptr& extension,
                                      const OutputVector& inputs,
                                      AttributeVisitor& visitor);

}  // namespace detail

}  // namespace qx
