#pragma once
// v0::FakeQuantize: emulates quantising the data to `levels` levels and back.
// Inputs: X, input_low, input_high, output_low, output_high (one real element type; the four
// ranges broadcast to X's shape under "auto_broadcast", numpy by default). Attribute "levels"
// (at least 2). Each value x becomes
//     output_low                          when x <= min(input_low, input_high)
//     output_high                         when x >  max(input_low, input_high)
//     round((x - input_low) / (input_high - input_low) * (levels - 1)) / (levels - 1)
//         * (output_high - output_low) + output_low       otherwise
// with round to nearest, ties to even, computed in float (double for f64) and rounded to the
// data's type once.

#include "quorvix/op/op.hpp"
#include "quorvix/op/util/attr_types.hpp"

namespace qx::op::v0 {

class FakeQuantize : public Op {
public:
    QX_OP("FakeQuantize", "opset1");
    FakeQuantize() = default;
    FakeQuantize(const Output<Node>& data,
                 const Output<Node>& input_low,
                 const Output<Node>& input_high,
                 const Output<Node>& output_low,
                 const Output<Node>& output_high,
                 size_t levels,
                 const AutoBroadcastSpec& auto_broadcast = AutoBroadcastType::NUMPY);
    ~FakeQuantize() override;

    void validate_and_infer_types() override;
    bool visit_attributes(AttributeVisitor& visitor) override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool has_evaluate() const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;

    size_t get_levels() const { return m_levels; }
    void set_levels(size_t levels) { m_levels = levels; }
    const AutoBroadcastSpec& get_auto_broadcast() const { return m_auto_broadcast; }
    void set_auto_broadcast(const AutoBroadcastSpec& auto_broadcast) { m_auto_broadcast = auto_broadcast; }
    const AutoBroadcastSpec& get_autob() const { return m_auto_broadcast; }

private:
    size_t m_levels = 0;
    AutoBroadcastSpec m_auto_broadcast{AutoBroadcastType::NUMPY};
};

}  // namespace qx::op::v0
