#pragma once
// Max pooling: qx::op::v1::MaxPool and qx::op::v8::MaxPool.
//
// Each output element is the largest data element of its window (NaN wins, and the first of
// equal maxima); padding takes no part. Output lengths per spatial axis: with explicit padding
//   floor or ceil((D + pads_begin + pads_end - ((K - 1) * dilation + 1)) / stride) + 1
// by rounding_type (see pad_type.hpp), ceil(D / stride) for same_upper / same_lower. A window
// without any data element (possible only with pads as long as the window) gives the lowest
// value of the element type and the index -1.
//
// v8 adds dilations (empty: ones) and a second output: the index of each maximum in the data,
// counted over the axes from `axis` on (row-major); axis 0 counts over the whole tensor, axis 2
// within one spatial plane. index_element_type is i32 or i64.

#include "quorvix/op/util/max_pool_base.hpp"

namespace qx::op::v1 {

class MaxPool : public util::MaxPoolBase {
public:
    QX_OP("MaxPool", "opset1", util::MaxPoolBase);

    MaxPool() = default;
    MaxPool(const Output<Node>& arg,
            const Strides& strides,
            const Shape& pads_begin,
            const Shape& pads_end,
            const Shape& kernel,
            RoundingType rounding_type = RoundingType::FLOOR,
            const PadType& auto_pad = PadType::EXPLICIT);
    ~MaxPool() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;
};

}  // namespace qx::op::v1

namespace qx::op::v8 {

class MaxPool : public util::MaxPoolBase {
public:
    QX_OP("MaxPool", "opset8", util::MaxPoolBase);

    MaxPool() = default;
    MaxPool(const Output<Node>& arg,
            const Strides& strides,
            const Strides& dilations,
            const Shape& pads_begin,
            const Shape& pads_end,
            const Shape& kernel,
            RoundingType rounding_type = RoundingType::FLOOR,
            const PadType& auto_pad = PadType::EXPLICIT,
            const element::Type& index_element_type = element::i64,
            int64_t axis = 0);
    ~MaxPool() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    const Strides& get_dilations() const { return m_dilations; }
    void set_dilations(const Strides& dilations) { m_dilations = dilations; }
    const element::Type& get_index_element_type() const { return m_index_element_type; }
    void set_index_element_type(const element::Type& index_element_type) { m_index_element_type = index_element_type; }
    int64_t get_axis() const { return m_axis; }
    void set_axis(int64_t axis) { m_axis = axis; }

private:
    Strides m_dilations;
    element::Type m_index_element_type = element::i64;
    int64_t m_axis = 0;
};

}  // namespace qx::op::v8
