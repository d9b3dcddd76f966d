#pragma once
// qx::op::v0::Parameter: a model input of a given element type and partial shape.
// Attributes: "shape" (PartialShape) and "element_type". The layout of the input lives in the
// runtime information of output 0 (see quorvix/core/port_layout.hpp).

#include "quorvix/core/layout.hpp"
#include "quorvix/op/op.hpp"

namespace qx::op::v0 {

class Parameter : public Op {
public:
    QX_OP("Parameter", "opset1");

    Parameter() = default;
    Parameter(const element::Type& element_type, const PartialShape& partial_shape);
    ~Parameter() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;

    // The stored attributes; setting them does not revalidate.
    const PartialShape& get_partial_shape() const { return m_partial_shape; }
    PartialShape& get_partial_shape() { return m_partial_shape; }
    void set_partial_shape(const PartialShape& partial_shape) { m_partial_shape = partial_shape; }
    const element::Type& get_element_type() const { return m_element_type; }
    element::Type& get_element_type() { return m_element_type; }
    void set_element_type(const element::Type& element_type) { m_element_type = element_type; }

    // The layout of output 0; the default layout when none is set. Setting the default layout
    // removes it.
    Layout get_layout() const;
    void set_layout(const Layout& layout);

private:
    PartialShape m_partial_shape;
    element::Type m_element_type;
};

}  // namespace qx::op::v0

namespace qx {
using ParameterVector = std::vector<std::shared_ptr<op::v0::Parameter>>;
}
