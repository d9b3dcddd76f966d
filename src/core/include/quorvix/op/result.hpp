#pragma once
// qx::op::v0::Result: marks a model output. Its one output is the value it consumes: the same
// descriptor tensor (type, shape, names), whatever the input is connected to later. The port's
// own runtime information (layout included) belongs to the Result.

#include "quorvix/core/layout.hpp"
#include "quorvix/op/op.hpp"

namespace qx::op::v0 {

class Result : public Op {
public:
    QX_OP("Result", "opset1");

    Result();
    explicit Result(const Output<Node>& arg);
    ~Result() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;

    // The layout of output 0; the default layout when none is set.
    Layout get_layout() const;
    void set_layout(const Layout& layout);
};

}  // namespace qx::op::v0

namespace qx {
using ResultVector = std::vector<std::shared_ptr<op::v0::Result>>;
}
