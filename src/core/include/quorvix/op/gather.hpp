#pragma once
// Gather: slices of the data along one axis, picked by indices.
// Inputs: data, indices (integer), axis (integer scalar, negative counts from the end). The
// output shape is data[:axis] + indices[batch_dims:] + data[axis+1:].
//   v1: no batch dimensions; indices must lie in [0, length of the axis).
//   v8: attribute "batch_dims" (negative counts from the end of the indices' rank): the first
//       batch_dims axes of data and indices are matched one to one. A negative index counts from
//       the end of the axis; an index still outside the axis gives zeros.

#include "quorvix/op/op.hpp"

namespace qx::op {
namespace util {

class GatherBase : public Op {
public:
    QX_OP("GatherBase", "util");
    ~GatherBase() override;

    void validate_and_infer_types() override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool evaluate_lower(TensorVector& output_values) const override;
    bool evaluate_upper(TensorVector& output_values) const override;
    bool evaluate_symbol(TensorSymbolVector& output_symbols) const override;

    // The axis once known from a constant input; -1 otherwise.
    int64_t get_axis() const;
    int64_t get_batch_dims() const { return m_batch_dims; }
    void set_batch_dims(int64_t batch_dims) { m_batch_dims = batch_dims; }

protected:
    GatherBase() = default;
    GatherBase(const Output<Node>& data, const Output<Node>& indices, const Output<Node>& axis, int64_t batch_dims)
        : Op({data, indices, axis}),
          m_batch_dims(batch_dims) {}
    // Whether negative indices count from the end of the axis (else they are refused).
    virtual bool wraps_negative_indices() const = 0;

    int64_t m_batch_dims = 0;
};

}  // namespace util

namespace v1 {

class Gather : public util::GatherBase {
public:
    QX_OP("Gather", "opset1", util::GatherBase);
    Gather() = default;
    Gather(const Output<Node>& data, const Output<Node>& indices, const Output<Node>& axis);
    ~Gather() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;

protected:
    bool wraps_negative_indices() const override { return false; }
};

}  // namespace v1

namespace v8 {

class Gather : public util::GatherBase {
public:
    QX_OP("Gather", "opset8", util::GatherBase);
    Gather() = default;
    Gather(const Output<Node>& data, const Output<Node>& indices, const Output<Node>& axis, int64_t batch_dims = 0);
    ~Gather() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;

protected:
    bool wraps_negative_indices() const override { return true; }
};

}  // namespace v8
}  // namespace qx::op
