/*
 * Declares the two Pad versions: thin subclasses of util::PadBase that share the type name "Pad"
 * under opset1 and opset12. They declare the same constructors and clone, and differ in what
 * allows_negative_pads returns.
 */
#pragma once
// Pad (see util/pad_base.hpp).
//   v1:  pads must be non-negative.
//   v12: negative pads remove elements from that end.

#include "quorvix/op/util/pad_base.hpp"

namespace qx::op {
namespace v1 {

class Pad : public util::PadBase {
public:
    QX_OP("Pad", "opset1", util::PadBase);
    Pad() = default;
    // Without arg_pad_value; the second constructor takes it as an extra input before pad_mode.
    Pad(const Output<Node>& arg, const Output<Node>& pads_begin, const Output<Node>& pads_end, PadMode pad_mode);
    Pad(const Output<Node>& arg,
        const Output<Node>& pads_begin,
        const Output<Node>& pads_end,
        const Output<Node>& arg_pad_value,
        PadMode pad_mode);
    ~Pad() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;

protected:
    // Returning false ties v1 to the non-negative pads rule stated above.
    bool allows_negative_pads() const override { return false; }
};

}  // namespace v1

namespace v12 {

// Derives from PadBase, not from v1::Pad, so a v12 node is not a v1::Pad in type checks.
class Pad : public util::PadBase {
public:
    QX_OP("Pad", "opset12", util::PadBase);
    Pad() = default;
    Pad(const Output<Node>& arg, const Output<Node>& pads_begin, const Output<Node>& pads_end, PadMode pad_mode);
    Pad(const Output<Node>& arg,
        const Output<Node>& pads_begin,
        const Output<Node>& pads_end,
        const Output<Node>& arg_pad_value,
        PadMode pad_mode);
    ~Pad() override;

    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;

protected:
    bool allows_negative_pads() const override { return true; }
};

}  // namespace v12
}  // namespace qx::op
