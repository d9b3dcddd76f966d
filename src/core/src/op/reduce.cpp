// ReduceSum, ReduceMean, ReduceMax, ReduceMin, ReduceProd, ReduceL2, ReduceLogicalAnd,
// ReduceLogicalOr.

#include "../reference/reduce.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

#include "axis_util.hpp"
#include "quorvix/core/opset.hpp"
#include "quorvix/op/reduce_l2.hpp"
#include "quorvix/op/reduce_logical_and.hpp"
#include "quorvix/op/reduce_logical_or.hpp"
#include "quorvix/op/reduce_max.hpp"
#include "quorvix/op/reduce_mean.hpp"
#include "quorvix/op/reduce_min.hpp"
#include "quorvix/op/reduce_prod.hpp"
#include "quorvix/op/reduce_sum.hpp"

namespace qx::op {

namespace {

using reference::NumericTypes;
using reference::RealTypes;

// Reducers of storage type T over its accumulate type A (see reference::reduce).
template <class T, class A = reference::accumulate_t<T>>
struct Sum {
    A init() const { return A(0); }
    A step(A acc, A value) const { return acc + value; }
    A finish(A acc, size_t) const { return acc; }
};

template <class T, class A = reference::accumulate_t<T>>
struct Mean {
    A init() const { return A(0); }
    A step(A acc, A value) const { return acc + value; }
    A finish(A acc, size_t count) const {
        // An empty integer mean gives 0; an empty real mean is 0 / 0, NaN.
        if constexpr (std::is_integral_v<A>)
            return count ? acc / static_cast<A>(count) : A(0);
        else
            return acc / static_cast<A>(count);
    }
};

template <class T, class A = reference::accumulate_t<T>>
struct Prod {
    A init() const { return A(1); }
    A step(A acc, A value) const { return acc * value; }
    A finish(A acc, size_t) const { return acc; }
};

template <class A>
bool is_nan(A value) {
    if constexpr (std::is_floating_point_v<A>)
        return std::isnan(value);
    else
        return false;
}

template <class T, class A = reference::accumulate_t<T>>
struct Max {
    // An empty reduction gives the lowest value of T.
    A init() const {
        if constexpr (std::is_floating_point_v<A>)
            return -std::numeric_limits<A>::infinity();
        else
            return static_cast<A>(std::numeric_limits<T>::lowest());
    }
    A step(A acc, A value) const { return value > acc || is_nan(value) ? value : acc; }
    A finish(A acc, size_t) const { return acc; }
};

template <class T, class A = reference::accumulate_t<T>>
struct Min {
    // An empty reduction gives the highest value of T.
    A init() const {
        if constexpr (std::is_floating_point_v<A>)
            return std::numeric_limits<A>::infinity();
        else
            return static_cast<A>(std::numeric_limits<T>::max());
    }
    A step(A acc, A value) const { return value < acc || is_nan(value) ? value : acc; }
    A finish(A acc, size_t) const { return acc; }
};

template <class T, class A = reference::accumulate_t<T>>
struct L2 {
    A init() const { return A(0); }
    A step(A acc, A value) const { return acc + value * value; }
    A finish(A acc, size_t) const { return std::sqrt(acc); }
};

// The output shape of a reduction over `axes`.
Shape reduction_output_shape(const Shape& shape, const AxisSet& axes, bool keep_dims) {
    Shape result;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (!axes.count(i))
            result.push_back(shape[static_cast<std::ptrdiff_t>(i)]);
        else if (keep_dims)
            result.push_back(1);
    }
    return result;
}

template <template <class, class> class Reducer, class Types>
bool evaluate_reduction(TensorVector& outputs, const TensorVector& inputs, bool keep_dims) {
    if (inputs.size() != 2)
        return false;
    const Tensor& data = inputs[0];
    const auto axes = detail::axes_from_tensor(inputs[1], data.get_shape().size());
    if (!axes)
        return false;
    return dispatch_element_type(Types{}, data.get_element_type(), [&]<class T>() {
        Tensor& out = reference::prepare_output(outputs, 0, data.get_element_type(),
                                                reduction_output_shape(data.get_shape(), *axes, keep_dims));
        reference::reduce<T>(data, out, *axes, Reducer<T, reference::accumulate_t<T>>{});
    });
}

bool evaluate_logical_reduction(TensorVector& outputs, const TensorVector& inputs, bool keep_dims, bool is_and) {
    if (inputs.size() != 2 || inputs[0].get_element_type() != element::boolean)
        return false;
    const Tensor& data = inputs[0];
    const auto axes = detail::axes_from_tensor(inputs[1], data.get_shape().size());
    if (!axes)
        return false;
    Tensor& out = reference::prepare_output(outputs, 0, element::boolean,
                                            reduction_output_shape(data.get_shape(), *axes, keep_dims));
    const auto* x = static_cast<const uint8_t*>(data.data());
    auto* y = static_cast<uint8_t*>(out.data());
    std::fill(y, y + out.get_size(), uint8_t(is_and ? 1 : 0));
    reference::for_each_reduced(data.get_shape(), *axes, [&](size_t i, size_t o) {
        const uint8_t value = x[i] != 0;
        y[o] = is_and ? (y[o] & value) : (y[o] | value);
    });
    return true;
}

}  // namespace

// Constructor, destructor and clone of every reduction.
#define QX_DEFINE_REDUCTION_BASICS(NAME, BASE)                                                            \
    NAME::NAME(const Output<Node>& arg, const Output<Node>& reduction_axes, bool keep_dims)               \
        : BASE(arg, reduction_axes, keep_dims) {                                                          \
        constructor_validate_and_infer_types();                                                           \
    }                                                                                                     \
    NAME::~NAME() = default;                                                                              \
    std::shared_ptr<Node> NAME::clone_with_new_inputs(const OutputVector& inputs) const {                \
        NODE_VALIDATION_CHECK(this, inputs.size() == 2, "Expected 2 inputs, got ", inputs.size(), ".");   \
        return std::make_shared<NAME>(inputs[0], inputs[1], m_keep_dims);                                 \
    }

#define QX_DEFINE_ARITHMETIC_REDUCTION(NAME, REDUCER, TYPES)                                 \
    QX_DEFINE_REDUCTION_BASICS(NAME, ArithmeticReduction)                                    \
    bool NAME::evaluate(TensorVector& outputs, const TensorVector& inputs) const {           \
        return evaluate_reduction<REDUCER, TYPES>(outputs, inputs, m_keep_dims);             \
    }                                                                                        \
    bool NAME::has_evaluate() const {                                                        \
        return reference::input_type_in<TYPES>(*this);                                       \
    }

namespace v1 {
QX_DEFINE_ARITHMETIC_REDUCTION(ReduceSum, Sum, NumericTypes)
QX_DEFINE_ARITHMETIC_REDUCTION(ReduceMean, Mean, NumericTypes)
QX_DEFINE_ARITHMETIC_REDUCTION(ReduceMax, Max, NumericTypes)
QX_DEFINE_ARITHMETIC_REDUCTION(ReduceMin, Min, NumericTypes)
QX_DEFINE_ARITHMETIC_REDUCTION(ReduceProd, Prod, NumericTypes)

QX_DEFINE_REDUCTION_BASICS(ReduceLogicalAnd, LogicalReduction)

bool ReduceLogicalAnd::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return evaluate_logical_reduction(outputs, inputs, m_keep_dims, true);
}

bool ReduceLogicalAnd::has_evaluate() const {
    return get_input_size() > 0 && get_input_element_type(0) == element::boolean;
}

QX_DEFINE_REDUCTION_BASICS(ReduceLogicalOr, LogicalReduction)

bool ReduceLogicalOr::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return evaluate_logical_reduction(outputs, inputs, m_keep_dims, false);
}

bool ReduceLogicalOr::has_evaluate() const {
    return get_input_size() > 0 && get_input_element_type(0) == element::boolean;
}
}  // namespace v1

namespace v4 {
QX_DEFINE_ARITHMETIC_REDUCTION(ReduceL2, L2, RealTypes)
}  // namespace v4

#undef QX_DEFINE_ARITHMETIC_REDUCTION
#undef QX_DEFINE_REDUCTION_BASICS

}  // namespace qx::op

QX_REGISTER_OPERATION(qx::op::v1::ReduceSum, 1);
QX_REGISTER_OPERATION(qx::op::v1::ReduceMean, 1);
QX_REGISTER_OPERATION(qx::op::v1::ReduceMax, 1);
QX_REGISTER_OPERATION(qx::op::v1::ReduceMin, 1);
QX_REGISTER_OPERATION(qx::op::v1::ReduceProd, 1);
QX_REGISTER_OPERATION(qx::op::v1::ReduceLogicalAnd, 1);
QX_REGISTER_OPERATION(qx::op::v1::ReduceLogicalOr, 1);
QX_REGISTER_OPERATION(qx::op::v4::ReduceL2, 4);
