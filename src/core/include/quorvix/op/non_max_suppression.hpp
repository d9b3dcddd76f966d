#pragma once
// qx::op::v9::NonMaxSuppression: greedy selection of boxes per batch and class.
//
// Inputs: boxes [B, N, 4] and scores [B, C, N] (real); then, each optional and scalar:
// max_output_boxes_per_class (integer, default 0: nothing selected), iou_threshold (real,
// default 0), score_threshold (real, default: none). For every batch and class, the boxes whose
// score exceeds score_threshold (NaN scores never do) are taken in order of descending score
// (ties: lower index first); a box is selected unless its intersection over union with a box already selected
// exceeds iou_threshold; at most max_output_boxes_per_class are selected.
// Attributes:
//   "box_encoding"            "corner": (y1, x1, y2, x2), either corner pair in any order;
//                             "center": (x centre, y centre, width, height)
//   "sort_result_descending"  true: the selections of all batches and classes ordered by
//                             descending score; false: by batch, then class, then selection order
//   "output_type"             i64 (the default) or i32
// Outputs: 0 selected_indices [M, 3] (batch, class, box) of output_type; 1 selected_scores
// [M, 3] (batch, class, score) of the scores' type; 2 valid_outputs [1] = M of output_type.
// M is known only at evaluation; its upper bound is B * C * min(N, max boxes) where known.

#include "quorvix/core/attribute_adapter.hpp"
#include "quorvix/op/op.hpp"

namespace qx::op::v9 {

class NonMaxSuppression : public Op {
public:
    QX_OP("NonMaxSuppression", "opset9");

    enum class BoxEncodingType { CORNER, CENTER };

    NonMaxSuppression() = default;
    // `inputs`: boxes, scores and up to three of the optional scalars, in order.
    NonMaxSuppression(const OutputVector& inputs,
                      BoxEncodingType box_encoding = BoxEncodingType::CORNER,
                      bool sort_result_descending = true,
                      const element::Type& output_type = element::i64);
    ~NonMaxSuppression() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    BoxEncodingType get_box_encoding() const { return m_box_encoding; }
    void set_box_encoding(BoxEncodingType encoding) { m_box_encoding = encoding; }
    bool get_sort_result_descending() const { return m_sort_result_descending; }
    void set_sort_result_descending(bool sort) { m_sort_result_descending = sort; }
    const element::Type& get_output_type() const { return m_output_type; }
    void set_output_type_attr(const element::Type& type) { m_output_type = type; }

private:
    BoxEncodingType m_box_encoding = BoxEncodingType::CORNER;
    bool m_sort_result_descending = true;
    element::Type m_output_type = element::i64;
};

}  // namespace qx::op::v9

namespace qx {

template <>
EnumNames<op::v9::NonMaxSuppression::BoxEncodingType>& EnumNames<op::v9::NonMaxSuppression::BoxEncodingType>::get();

template <>
class AttributeAdapter<op::v9::NonMaxSuppression::BoxEncodingType>
    : public EnumAttributeAdapterBase<op::v9::NonMaxSuppression::BoxEncodingType> {
public:
    QX_RTTI("AttributeAdapter<op::v9::NonMaxSuppression::BoxEncodingType>");
    explicit AttributeAdapter(op::v9::NonMaxSuppression::BoxEncodingType& value)
        : EnumAttributeAdapterBase<op::v9::NonMaxSuppression::BoxEncodingType>(value) {}
};

}  // namespace qx
