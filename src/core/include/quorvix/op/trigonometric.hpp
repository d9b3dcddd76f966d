#pragma once
// The element-wise trigonometric and hyperbolic operations beyond Sin and Cos, over real inputs
// (radians); the output has the input's element type and shape. Arguments outside a function's
// domain (asin(2), acosh(0.5), atanh(2)) give NaN.
//
//   opset1: Tan, Asin, Acos, Atan, Sinh, Cosh        (qx::op::v0)
//   opset4: Asinh, Acosh, Atanh                       (qx::op::v3)

#include "quorvix/op/util/unary_elementwise_arithmetic.hpp"

#define QX_DECLARE_UNARY_MATH(NAME, OPSET)                                              \
    class NAME : public util::UnaryElementwiseArithmetic {                              \
    public:                                                                             \
        QX_OP(#NAME, OPSET, util::UnaryElementwiseArithmetic);                          \
        NAME() = default;                                                               \
        explicit NAME(const Output<Node>& arg);                                         \
        ~NAME() override;                                                               \
        std::shared_ptr<Node> clone_with_new_inputs(const OutputVector& inputs) const override; \
        bool evaluate(TensorVector& outputs, const TensorVector& inputs) const override; \
        bool has_evaluate() const override;                                             \
    };

namespace qx::op::v0 {
QX_DECLARE_UNARY_MATH(Tan, "opset1")
QX_DECLARE_UNARY_MATH(Asin, "opset1")
QX_DECLARE_UNARY_MATH(Acos, "opset1")
QX_DECLARE_UNARY_MATH(Atan, "opset1")
QX_DECLARE_UNARY_MATH(Sinh, "opset1")
QX_DECLARE_UNARY_MATH(Cosh, "opset1")
}  // namespace qx::op::v0

namespace qx::op::v3 {
QX_DECLARE_UNARY_MATH(Asinh, "opset4")
QX_DECLARE_UNARY_MATH(Acosh, "opset4")
QX_DECLARE_UNARY_MATH(Atanh, "opset4")
}  // namespace qx::op::v3

#undef QX_DECLARE_UNARY_MATH
