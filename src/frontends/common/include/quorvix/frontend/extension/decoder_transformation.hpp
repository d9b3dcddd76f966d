#pragma once
// qx::frontend::DecoderTransformationExtension: a transformation a front end applies to a
// converted model when it normalizes it, after its own steps, in the order the extensions were
// added.

#include <functional>
#include <memory>

#include "quorvix/core/extension.hpp"
#include "quorvix/base/rtti.hpp"

namespace qx {
class Model;
}

namespace qx::frontend {

class DecoderTransformationExtension : public Extension {
public:
    // Returns whether it changed the model.
    using ModelCallback = std::function<bool(const std::shared_ptr<Model>&)>;

    explicit DecoderTransformationExtension(ModelCallback transformation)
        : m_transformation(std::move(transformation)) {}
    ~DecoderTransformationExtension() override;

    static const DiscreteTypeInfo& get_type_info_static();
    virtual const DiscreteTypeInfo& get_type_info() const;

    // Runs the transformation (nothing when there is none); whether the model changed.
    virtual bool transform(const std::shared_ptr<Model>& model) const;

protected:
    DecoderTransformationExtension() = default;

private:
    ModelCallback m_transformation;
};

}  // namespace qx::frontend
