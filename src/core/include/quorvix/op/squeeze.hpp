#pragma once
// Squeeze: the data without axes of length 1.
// Inputs: data and, optionally, axes (an integer scalar or 1-D tensor, negative values count from
// the end, repeats allowed). Without axes every axis of length 1 goes.
//   v0:  an axis whose length is not 1 is refused.
//   v15: attribute "allow_axis_skip": when true, such an axis is kept instead (and a dynamic one
//        makes the output rank unknown); when false, v0's rule.

#include "quorvix/op/op.hpp"

namespace qx::op {
namespace util {

class SqueezeBase : public Op {
public:
    QX_OP("SqueezeBase", "util");
    ~SqueezeBase() override;

    void validate_and_infer_types() override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool evaluate_lower(TensorVector& output_values) const override;
    bool evaluate_upper(TensorVector& output_values) const override;
    bool evaluate_symbol(TensorSymbolVector& output_symbols) const override;
    OpTraits get_traits() const override { return OpTrait::view; }
    // The output's shape for these inputs (what evaluate gives).
    Shape output_shape(const TensorVector& inputs) const;

protected:
    SqueezeBase() = default;
    explicit SqueezeBase(const OutputVector& arguments) : Op(arguments) {}
    // Whether an axis whose length is not 1 is kept rather than refused.
    virtual bool skips_axes() const { return false; }
};

}  // namespace util

namespace v0 {

class Squeeze : public util::SqueezeBase {
public:
    QX_OP("Squeeze", "opset1", util::SqueezeBase);
    Squeeze() = default;
    explicit Squeeze(const Output<Node>& data);
    Squeeze(const Output<Node>& data, const Output<Node>& axes);
    ~Squeeze() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
};

}  // namespace v0

namespace v15 {

class Squeeze : public util::SqueezeBase {
public:
    QX_OP("Squeeze", "opset15", util::SqueezeBase);
    Squeeze() = default;
    explicit Squeeze(const Output<Node>& data, bool allow_axis_skip = false);
    Squeeze(const Output<Node>& data, const Output<Node>& axes, bool allow_axis_skip = false);
    ~Squeeze() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;

    bool get_allow_axis_skip() const { return m_allow_axis_skip; }
    void set_allow_axis_skip(bool allow_axis_skip) { m_allow_axis_skip = allow_axis_skip; }

protected:
    bool skips_axes() const override { return m_allow_axis_skip; }

private:
    bool m_allow_axis_skip = false;
};

}  // namespace v15
}  // namespace qx::op
