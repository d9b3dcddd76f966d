#pragma once
// v0::Tile: the data repeated along each axis.
// Inputs: data, repeats (1-D integer, non-negative). The shorter of the data's shape and repeats
// is padded with leading 1s; output axis i has length data[i] * repeats[i].

#include "quorvix/op/op.hpp"

namespace qx::op::v0 {

class Tile : public Op {
public:
    QX_OP("Tile", "opset1");
    Tile() = default;
    Tile(const Output<Node>& data, const Output<Node>& repeats);
    ~Tile() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool evaluate_lower(TensorVector& output_values) const override;
    bool evaluate_upper(TensorVector& output_values) const override;
    bool evaluate_symbol(TensorSymbolVector& output_symbols) const override;
};

}  // namespace qx::op::v0
