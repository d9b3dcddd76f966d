#pragma once
// v8::Slice: numpy-style slicing along chosen axes.
// Inputs: data, start, stop, step (1-D integers of one length; step never 0) and, optionally,
// axes (1-D integer, unique, negative counts from the end; by default 0, 1, ...). On each chosen
// axis the elements from start up to stop (excluded) by step are taken; negative start and
// stop count from the end, and both are clamped to the axis.

#include "quorvix/op/op.hpp"

namespace qx::op::v8 {

class Slice : public Op {
public:
    QX_OP("Slice", "opset8");
    Slice() = default;
    Slice(const Output<Node>& data, const Output<Node>& start, const Output<Node>& stop, const Output<Node>& step);
    Slice(const Output<Node>& data,
          const Output<Node>& start,
          const Output<Node>& stop,
          const Output<Node>& step,
          const Output<Node>& axes);
    ~Slice() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool evaluate_lower(TensorVector& output_values) const override;
    bool evaluate_upper(TensorVector& output_values) const override;
    bool evaluate_symbol(TensorSymbolVector& output_symbols) const override;

    // The elements a slice of data of shape `in` takes: along each axis, from `first` by `step`
    // (1 on axes not sliced), `shape` of them. `inputs` are those of evaluate (data's may be empty).
    struct Window {
        std::vector<int64_t> first, step;
        Shape shape;
    };
    Window window(const Shape& in, const TensorVector& inputs) const;
};

}  // namespace qx::op::v8
