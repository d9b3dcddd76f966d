#pragma once
// qx::op::util::InterpolateBase: the attributes and shape rules of Interpolate v4 and v11.
//
// The data is padded first (pads_begin / pads_end, one non-negative value per axis, empty:
// zeros; padding is zeros). Each axis listed in `axes` (default: every axis) then takes a new
// length: the given size ("sizes"), or floor(padded length * scale + 1e-5) ("scales"). Output
// position x maps to the input coordinate, with scale = output length / input length (the
// given scale in "scales" mode):
//   half_pixel            (x + 0.5) / scale - 0.5
//   pytorch_half_pixel    the same, or 0 when the output length is 1
//   asymmetric            x / scale
//   tf_half_pixel_for_nn  (x + 0.5) / scale
//   align_corners         x * (input length - 1) / (output length - 1), or 0 for length 1
//   half_pixel_symmetric  half_pixel shifted so that the scaled data stays centred:
//                         + (input length / 2) * (1 - output length / (input length * scale))
//   tf_crop_and_resize    a crop of the axis by the roi input (start and end, as fractions of
//                         input length - 1) spread over the output like align_corners; outputs
//                         outside [0, input length - 1] take extrapolation_value (v11 only)
// Modes:
//   nearest      the element at the coordinate rounded by nearest_mode: round_prefer_floor,
//                round_prefer_ceil, floor, ceil, or simple (ceil when downsampling, else
//                truncation); clamped to the axis.
//   linear, linear_onnx
//                linear interpolation along each axis, the coordinate clamped to the axis.
//   cubic        Keys cubic interpolation with coefficient cube_coeff over four neighbours,
//                indices clamped to the axis.
//   bilinear_pillow, bicubic_pillow (v11)
//                the linear and cubic filters (cubic coefficient -0.5) with antialias.
// antialias (linear and cubic modes): the filter widens by 1 / scale when downsampling, and
// the weights are renormalised.
// outside_taps: what taps outside the axis read. "auto": the edge element, except with antialias
// where they are dropped; "edge": the edge element; "exclude": they are dropped and the weights
// renormalised (cubic and antialiased modes). The pillow modes always drop them.
// keep_aspect_ratio_policy ("sizes" mode): "stretch" takes the sizes as given; "not_larger" and
// "not_smaller" scale every listed axis by the smallest (largest) of size / length, the new
// length being that scale times the length rounded half up.
// Element types: nearest takes any numeric type; the other modes compute in floating point and
// round to nearest for integer types, saturating to their range.

#include <optional>
#include <utility>
#include <vector>

#include "quorvix/core/attribute_adapter.hpp"
#include "quorvix/op/op.hpp"

namespace qx::reference {
struct AxisPlan;
}

namespace qx::op::util {

class InterpolateBase : public Op {
public:
    QX_OP("InterpolateBase", "util");

    enum class InterpolateMode { NEAREST, LINEAR, LINEAR_ONNX, CUBIC, BILINEAR_PILLOW, BICUBIC_PILLOW };
    enum class ShapeCalcMode { SIZES, SCALES };
    enum class CoordinateTransformMode {
        HALF_PIXEL,
        PYTORCH_HALF_PIXEL,
        ASYMMETRIC,
        TF_HALF_PIXEL_FOR_NN,
        ALIGN_CORNERS,
        HALF_PIXEL_SYMMETRIC,
        TF_CROP_AND_RESIZE
    };
    enum class NearestMode { ROUND_PREFER_FLOOR, ROUND_PREFER_CEIL, FLOOR, CEIL, SIMPLE };
    enum class OutsideTaps { AUTO, EDGE, EXCLUDE };
    enum class AspectRatioPolicy { STRETCH, NOT_LARGER, NOT_SMALLER };

    struct InterpolateAttrs {
        InterpolateMode mode = InterpolateMode::NEAREST;
        ShapeCalcMode shape_calculation_mode = ShapeCalcMode::SIZES;
        std::vector<size_t> pads_begin;
        std::vector<size_t> pads_end;
        CoordinateTransformMode coordinate_transformation_mode = CoordinateTransformMode::HALF_PIXEL;
        NearestMode nearest_mode = NearestMode::ROUND_PREFER_FLOOR;
        bool antialias = false;
        double cube_coeff = -0.75;
        OutsideTaps outside_taps = OutsideTaps::AUTO;
        AspectRatioPolicy keep_aspect_ratio_policy = AspectRatioPolicy::STRETCH;
        double extrapolation_value = 0.0;
    };

    ~InterpolateBase() override;

    bool visit_attributes(AttributeVisitor& visitor) override;

    const InterpolateAttrs& get_attrs() const { return m_attrs; }
    void set_attrs(const InterpolateAttrs& attrs) { m_attrs = attrs; }

    // For kernels that resample themselves (quorvix/reference/interpolate.hpp has the plans):
    // the output shape for the node's input tensors and the plan of each axis that changes, in
    // axis order. False where the attributes pad the data or outputs take extrapolation_value.
    using AxisPlans = std::vector<std::pair<size_t, reference::AxisPlan>>;
    bool resample_plans(const TensorVector& inputs, Shape& out_shape, AxisPlans& plans) const;

protected:
    InterpolateBase() = default;
    InterpolateBase(const OutputVector& args, const InterpolateAttrs& attrs);

    // What the inputs say, where known.
    struct Targets {
        std::optional<std::vector<int64_t>> axes;    // normalised; none: unknown
        std::optional<std::vector<int64_t>> sizes;   // sizes mode
        std::optional<std::vector<double>> scales;   // scales mode
        std::optional<std::vector<double>> roi;      // starts, then ends, of the listed axes
        bool axes_given = false;                     // an axes input exists
    };
    // The output shape for `data`; checks attributes and targets against it.
    PartialShape interpolated_shape(const PartialShape& data, Targets targets) const;
    // The targets the version's input tensors hold.
    virtual Targets read_targets(const TensorVector& inputs) const = 0;
    // The plans of the axes of `padded` that change to `out_shape`.
    AxisPlans axis_plans(const Shape& padded, const Shape& out_shape, const Targets& targets) const;
    // Evaluation for every version once the targets are read from the input tensors.
    bool evaluate_interpolate(TensorVector& outputs, const Tensor& data, Targets targets) const;
    // Checks the data, the target inputs (their element types and rank 1) and the mode.
    void check_inputs(size_t sizes_input, size_t scales_input, size_t axes_input) const;

    InterpolateAttrs m_attrs;
};

}  // namespace qx::op::util

namespace qx {

using InterpolateBase = op::util::InterpolateBase;

template <>
EnumNames<InterpolateBase::InterpolateMode>& EnumNames<InterpolateBase::InterpolateMode>::get();
template <>
EnumNames<InterpolateBase::ShapeCalcMode>& EnumNames<InterpolateBase::ShapeCalcMode>::get();
template <>
EnumNames<InterpolateBase::CoordinateTransformMode>& EnumNames<InterpolateBase::CoordinateTransformMode>::get();
template <>
EnumNames<InterpolateBase::NearestMode>& EnumNames<InterpolateBase::NearestMode>::get();
template <>
EnumNames<InterpolateBase::OutsideTaps>& EnumNames<InterpolateBase::OutsideTaps>::get();
template <>
EnumNames<InterpolateBase::AspectRatioPolicy>& EnumNames<InterpolateBase::AspectRatioPolicy>::get();

#define QX_INTERPOLATE_ENUM_ADAPTER(E)                                                           \
    template <>                                                                                  \
    class AttributeAdapter<InterpolateBase::E> : public EnumAttributeAdapterBase<InterpolateBase::E> { \
    public:                                                                                      \
        QX_RTTI("AttributeAdapter<InterpolateBase::" #E ">");                                    \
        explicit AttributeAdapter(InterpolateBase::E& value)                                     \
            : EnumAttributeAdapterBase<InterpolateBase::E>(value) {}                             \
    };
QX_INTERPOLATE_ENUM_ADAPTER(InterpolateMode)
QX_INTERPOLATE_ENUM_ADAPTER(ShapeCalcMode)
QX_INTERPOLATE_ENUM_ADAPTER(CoordinateTransformMode)
QX_INTERPOLATE_ENUM_ADAPTER(NearestMode)
QX_INTERPOLATE_ENUM_ADAPTER(OutsideTaps)
QX_INTERPOLATE_ENUM_ADAPTER(AspectRatioPolicy)
#undef QX_INTERPOLATE_ENUM_ADAPTER

}  // namespace qx
