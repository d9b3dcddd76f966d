#pragma once
// qx::op::v1::Mod: the remainder of a truncated division, with the sign of a (numpy.fmod, C's fmod
// and %). Integers: a remainder by 0 is 0, as in numpy. Reals: NaN for b = 0.
// Element by element over broadcasting operands; see BinaryElementwiseArithmetic.

#include "quorvix/op/util/binary_elementwise_arithmetic.hpp"

namespace qx::op::v1 {

class Mod : public util::BinaryElementwiseArithmetic {
public:
    QX_OP("Mod", "opset1", util::BinaryElementwiseArithmetic);
    Mod() = default;
    Mod(const Output<Node>& a,
        const Output<Node>& b,
        const AutoBroadcastSpec& auto_broadcast = AutoBroadcastType::NUMPY);

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v1
