#pragma once
// GatherND: slices of data addressed by index tuples. Inputs: data (rank r), indices (integer,
// rank q >= 1) whose last dimension k (1 <= k <= r - batch_dims) holds the coordinates of a
// slice after the first "batch_dims" axes, which data and indices share. Negative coordinates
// count from the end of their axis; one outside its axis fails the evaluation.
//   v8: output indices.shape[:-1] + data.shape[batch_dims + k:]
//   v5: the same with the batch axes merged into one (of their product) when batch_dims > 0

#include "quorvix/op/op.hpp"

namespace qx::op {
namespace util {

class GatherNDBase : public Op {
public:
    QX_OP("GatherNDBase", "util");
    ~GatherNDBase() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;

    size_t get_batch_dims() const { return m_batch_dims; }
    void set_batch_dims(size_t batch_dims) { m_batch_dims = batch_dims; }

protected:
    GatherNDBase() = default;
    GatherNDBase(const Output<Node>& data, const Output<Node>& indices, size_t batch_dims)
        : Op({data, indices}),
          m_batch_dims(batch_dims) {}
    // Whether the batch axes stay separate in the output (v8) or merge into one (v5).
    virtual bool keeps_batch_axes() const = 0;

    size_t m_batch_dims = 0;
};

}  // namespace util

namespace v5 {

class GatherND : public util::GatherNDBase {
public:
    QX_OP("GatherND", "opset5", util::GatherNDBase);
    GatherND() = default;
    GatherND(const Output<Node>& data, const Output<Node>& indices, size_t batch_dims = 0);
    ~GatherND() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;

protected:
    bool keeps_batch_axes() const override { return false; }
};

}  // namespace v5

namespace v8 {

class GatherND : public util::GatherNDBase {
public:
    QX_OP("GatherND", "opset8", util::GatherNDBase);
    GatherND() = default;
    GatherND(const Output<Node>& data, const Output<Node>& indices, size_t batch_dims = 0);
    ~GatherND() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;

protected:
    bool keeps_batch_axes() const override { return true; }
};

}  // namespace v8
}  // namespace qx::op
