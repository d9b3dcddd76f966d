#pragma once
// qx::op::v9::GridSample: samples data at the positions a grid gives.
//
// Inputs: data [N, C, D1, ..., Dk] (real) and grid [N, O1, ..., Ok, k] (real) for k = 2 or 3;
// the grid's last axis holds normalised coordinates in [-1, 1], the first for the innermost data
// axis (x, then y, then z). Output [N, C, O1, ..., Ok] of the data's type.
// A coordinate maps to ((c + 1) / 2) * (D - 1) with align_corners, else ((c + 1) * D - 1) / 2;
// a position with a coordinate that is not a finite number reads 0.
// Attributes:
//   "align_corners"  whether -1 and 1 are the centres of the corner elements (else their edges)
//   "mode"           "bilinear" (linear along every axis), "nearest" (rounded half to even),
//                    "bicubic" (Keys cubic, coefficient -0.75, over four neighbours per axis)
//   "padding_mode"   "zeros": elements outside read 0; "border": elements clamp to the edge, and
//                    so do coordinates except in "bicubic"; "reflection": coordinates and
//                    elements reflect at the edges (the corner centres with align_corners, else
//                    the outer edges)

#include "quorvix/core/attribute_adapter.hpp"
#include "quorvix/op/op.hpp"

namespace qx::op::v9 {

class GridSample : public Op {
public:
    QX_OP("GridSample", "opset9");

    enum class InterpolationMode { BILINEAR, BICUBIC, NEAREST };
    enum class PaddingMode { ZEROS, BORDER, REFLECTION };

    struct Attributes {
        bool align_corners = false;
        InterpolationMode mode = InterpolationMode::BILINEAR;
        PaddingMode padding_mode = PaddingMode::ZEROS;
    };

    GridSample() = default;
    GridSample(const Output<Node>& data, const Output<Node>& grid, const Attributes& attributes);
    ~GridSample() override;

    bool visit_attributes(AttributeVisitor& visitor) override;
    void validate_and_infer_types() override;
    std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override;
    bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override;
    bool has_evaluate() const override;

    const Attributes& get_attributes() const { return m_attributes; }

private:
    Attributes m_attributes;
};

}  // namespace qx::op::v9

namespace qx {

template <>
EnumNames<op::v9::GridSample::InterpolationMode>& EnumNames<op::v9::GridSample::InterpolationMode>::get();
template <>
EnumNames<op::v9::GridSample::PaddingMode>& EnumNames<op::v9::GridSample::PaddingMode>::get();

#define QX_GRID_SAMPLE_ENUM_ADAPTER(E)                                                                         \
    template <>                                                                                                \
    class AttributeAdapter<op::v9::GridSample::E> : public EnumAttributeAdapterBase<op::v9::GridSample::E> { \
    public:                                                                                                    \
        QX_RTTI("AttributeAdapter<op::v9::GridSample::" #E ">");                                              \
        explicit AttributeAdapter(op::v9::GridSample::E& value)                                                \
            : EnumAttributeAdapterBase<op::v9::GridSample::E>(value) {}                                        \
    };
QX_GRID_SAMPLE_ENUM_ADAPTER(InterpolationMode)
QX_GRID_SAMPLE_ENUM_ADAPTER(PaddingMode)
#undef QX_GRID_SAMPLE_ENUM_ADAPTER

}  // namespace qx
