// The element-wise operations without attributes: Abs, Negative, Relu, Sigmoid, Tanh, Exp, Log,
// Sqrt, Floor, Ceiling, Erf, Sin, Cos.

#include <cmath>
#include <type_traits>

#include "op/util/input_types.hpp"
#include "quorvix/core/bound_evaluate.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/kernels/math.hpp"
#include "quorvix/op/abs.hpp"
#include "quorvix/op/ceiling.hpp"
#include "quorvix/op/cos.hpp"
#include "quorvix/op/erf.hpp"
#include "quorvix/op/exp.hpp"
#include "quorvix/op/floor.hpp"
#include "quorvix/op/log.hpp"
#include "quorvix/op/negative.hpp"
#include "quorvix/op/relu.hpp"
#include "quorvix/op/sigmoid.hpp"
#include "quorvix/op/sin.hpp"
#include "quorvix/op/sqrt.hpp"
#include "quorvix/op/tanh.hpp"
#include "quorvix/reference/typed_eval.hpp"
#include "unary_operation.hpp"

namespace qx::op::v0 {

namespace {

using reference::input_type_in;
using reference::NumericTypes;
using reference::RealTypes;

template <class T>
constexpr bool is_real_v = std::is_floating_point_v<T>;

// -x; integers wrap around (numpy's -(-128) is -128 in int8) without the overflow of signed
// negation in C++.
template <class T>
T negate(T x) {
    if constexpr (std::is_integral_v<T>)
        return static_cast<T>(std::make_unsigned_t<T>(0) - static_cast<std::make_unsigned_t<T>>(x));
    else
        return -x;
}

}  // namespace

// Integers wrap around as in numpy: |-128| is -128 in i8, negating u8 1 gives 255.
QX_DEFINE_UNARY_OPERATION(Abs, NumericTypes, [](auto x) { return x < 0 ? negate(x) : x; })
QX_DEFINE_UNARY_OPERATION(Negative, NumericTypes, [](auto x) { return negate(x); })
// NaN passes through.
QX_DEFINE_UNARY_OPERATION(Relu, NumericTypes, [](auto x) { return x < 0 ? decltype(x)(0) : x; })
// Relu never decreases, so the bounds of its output are those of its input passed through it.
bool Relu::evaluate_lower(TensorVector& output_values) const {
    return qx::util::default_lower_bound_evaluator(this, output_values);
}
bool Relu::evaluate_upper(TensorVector& output_values) const {
    return qx::util::default_upper_bound_evaluator(this, output_values);
}

QX_DEFINE_UNARY_OPERATION(Sigmoid, RealTypes, kernels::Sigmoid{})
QX_DEFINE_UNARY_OPERATION(Tanh, RealTypes, kernels::Tanh{})
QX_DEFINE_UNARY_OPERATION(Exp, RealTypes, kernels::Exp{})
QX_DEFINE_UNARY_OPERATION(Log, RealTypes, [](auto x) { return std::log(x); })
QX_DEFINE_UNARY_OPERATION(Sqrt, RealTypes, [](auto x) { return std::sqrt(x); })
QX_DEFINE_UNARY_OPERATION(Floor, NumericTypes, [](auto x) {
    if constexpr (is_real_v<decltype(x)>)
        return std::floor(x);
    else
        return x;
})
QX_DEFINE_UNARY_OPERATION(Ceiling, NumericTypes, [](auto x) {
    if constexpr (is_real_v<decltype(x)>)
        return std::ceil(x);
    else
        return x;
})
QX_DEFINE_UNARY_OPERATION(Erf, RealTypes, kernels::Erf{})
QX_DEFINE_UNARY_OPERATION(Sin, RealTypes, kernels::Sin{})
QX_DEFINE_UNARY_OPERATION(Cos, RealTypes, kernels::Cos{})

}  // namespace qx::op::v0

QX_REGISTER_OPERATION(qx::op::v0::Abs, 1);
QX_REGISTER_OPERATION(qx::op::v0::Negative, 1);
QX_REGISTER_OPERATION(qx::op::v0::Relu, 1);
QX_REGISTER_OPERATION(qx::op::v0::Sigmoid, 1);
QX_REGISTER_OPERATION(qx::op::v0::Tanh, 1);
QX_REGISTER_OPERATION(qx::op::v0::Exp, 1);
QX_REGISTER_OPERATION(qx::op::v0::Log, 1);
QX_REGISTER_OPERATION(qx::op::v0::Sqrt, 1);
QX_REGISTER_OPERATION(qx::op::v0::Floor, 1);
QX_REGISTER_OPERATION(qx::op::v0::Ceiling, 1);
QX_REGISTER_OPERATION(qx::op::v0::Erf, 1);
QX_REGISTER_OPERATION(qx::op::v0::Sin, 1);
QX_REGISTER_OPERATION(qx::op::v0::Cos, 1);
