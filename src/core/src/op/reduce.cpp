// ReduceSum, ReduceMean, ReduceMax, ReduceMin, ReduceProd, ReduceL2, ReduceLogicalAnd,
// ReduceLogicalOr.

#include "op/util/input_types.hpp"
#include "quorvix/kernels/reduce.hpp"

#include <cmath>
#include <limits>
#include <type_traits>

#include "axis_util.hpp"
#include "quorvix/core/bound_evaluate.hpp"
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
using util::ReductionBase;
using reference::RealTypes;

// Reducers of storage type T over its accumulate type A (see reference::reduce).
template <class T, class A = reference::accumulate_t<T>>
struct Sum {
    // Sum and Mean set plain_sum; Prod, Max, Min and L2 do not.
    static constexpr bool plain_sum = true;
    // Each reducer is folded the same way: acc starts at init(), step() takes every value of a
    // group, and finish() receives the element count. For {1, 2, 3} Sum goes 0, 1, 3, 6.
    A init() const { return A(0); }
    A step(A acc, A value) const { return acc + value; }
    A finish(A acc, size_t) const { return acc; }
};

template <class T, class A = reference::accumulate_t<T>>
struct Mean {
    static constexpr bool plain_sum = true;
    A init() const { return A(0); }
    A step(A acc, A value) const { return acc + value; }
    // count is the number of elements reduced into acc. Integer division truncates: acc 7 over 2
    // elements gives 3, while a real type gives 3.5.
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
    // Starting at 1 makes an empty product 1.
    A init() const { return A(1); }
    A step(A acc, A value) const { return acc * value; }
    A finish(A acc, size_t) const { return acc; }
};

template <class A>
bool is_nan(A value) {
    // Only floating types can hold NaN; integer values never count as NaN.
    if constexpr (std::is_floating_point_v<A>)
        return std::isnan(value);
    else
        return false;
}

template <class T, class A = reference::accumulate_t<T>>
struct Max {
    // An empty reduction gives the lowest value of T.
    A init() const {
        // A floating -infinity start lets any finite value replace it. For integers the start is
        // the lowest value of the storage type T, not of A, so an empty result still fits in T.
        if constexpr (std::is_floating_point_v<A>)
            return -std::numeric_limits<A>::infinity();
        else
            return static_cast<A>(std::numeric_limits<T>::lowest());
    }
    // NaN propagates. Once acc is NaN, value > acc is false for every non-NaN value, so acc keeps
    // it. For {1, NaN, 3} the steps are -inf, 1, NaN, NaN.
    A step(A acc, A value) const { return value > acc || is_nan(value) ? value : acc; }
    A finish(A acc, size_t) const { return acc; }
};

template <class T, class A = reference::accumulate_t<T>>
struct Min {
    // An empty reduction gives the highest value of T.
    A init() const {
        // Mirrors Max: +infinity for floating types, otherwise the highest value of the storage
        // type T.
        if constexpr (std::is_floating_point_v<A>)
            return std::numeric_limits<A>::infinity();
        else
            return static_cast<A>(std::numeric_limits<T>::max());
    }
    // NaN sticks here as in Max, because value < NaN is false for every non-NaN value.
    A step(A acc, A value) const { return value < acc || is_nan(value) ? value : acc; }
    A finish(A acc, size_t) const { return acc; }
};

template <class T, class A = reference::accumulate_t<T>>
struct L2 {
    A init() const { return A(0); }
    A step(A acc, A value) const { return acc + value * value; }
    // The square root of the sum of squares: {3, 4} gives 9 + 16 = 25, then 5. An empty group
    // gives sqrt(0) = 0.
    A finish(A acc, size_t) const { return std::sqrt(acc); }
};

// The output shape of a reduction over `axes`.
Shape reduction_output_shape(const Shape& shape, const AxisSet& axes, bool keep_dims) {
    Shape result;
    // For shape {2,3,4} and axes {1} the result is {2,1,4} with keep_dims and {2,4} without.
    // Reducing every axis without keep_dims gives an empty (scalar) shape.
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
    // The inputs are the data and the axes tensor; any other count fails evaluation.
    if (inputs.size() != 2)
        return false;
    const Tensor& data = inputs[0];
    // Axes are read against the data's rank, and a failed read makes evaluation return false.
    const auto axes = detail::axes_from_tensor(inputs[1], data.get_shape().size());
    if (!axes)
        return false;
    // The lambda runs with T set to the data's element type, and the result of
    // dispatch_element_type is returned.
    return dispatch_element_type(Types{}, data.get_element_type(), [&]<class T>() {
        Tensor& out = reference::prepare_output(outputs, 0, data.get_element_type(),
                                                reduction_output_shape(data.get_shape(), *axes, keep_dims));
        // The reducer folds in accumulate_t<T>, while the output keeps the data's element type.
        kernels::reduce<T>(data, out, *axes, Reducer<T, reference::accumulate_t<T>>{});
    });
}

// Works directly on boolean bytes rather than through kernels::reduce, so only boolean data is
// accepted.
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
    // Each output starts at the operation's identity: 1 for AND, so an empty AND is true, and 0
    // for OR.
    std::fill(y, y + out.get_size(), uint8_t(is_and ? 1 : 0));
    // Calls back with each data index i and the index o of the output element it reduces into.
    reference::for_each_reduced(data.get_shape(), *axes, [&](size_t i, size_t o) {
        // Any nonzero byte counts as true and is normalised to 1 before & or |. For AND over {1,
        // 0, 1} the output goes 1, 0, 0.
        const uint8_t value = x[i] != 0;
        y[o] = is_and ? (y[o] & value) : (y[o] | value);
    });
    return true;
}

// Whether the axes input has known values (equal bounds), so that a reduction's bounds can be
// taken over fixed axes.
bool axes_known(const Node& node) {
    // Equal lower and upper values mean the axes are fixed, so the grouping of elements is known.
    const auto& axes = node.get_input_tensor(1);
    return axes.has_lower_value() && axes.has_upper_value() &&
           qx::util::tensors_equal(axes.get_lower_value(), axes.get_upper_value());
}

// Max and min never decrease when an input grows: their bounds are the reductions of the data's
// bounds.
bool monotonic_reduction_bound(const Node& node, TensorVector& output_values, bool upper) {
    // With unknown axes the output's shape and grouping are not fixed, so no bound is given.
    if (!axes_known(node))
        return false;
    return upper ? qx::util::default_upper_bound_evaluator(&node, output_values)
                 : qx::util::default_lower_bound_evaluator(&node, output_values);
}

// Sum and product of non-negative integer bounds (shape computations: the element count of some
// dimensions). The type's largest value means "unbounded": it absorbs every operand, and a result
// that would overflow becomes it.
bool saturating_reduction_bound(const ReductionBase& node, TensorVector& output_values, bool upper, bool product) {
    const auto& data = node.get_input_tensor(0);
    // Both data bounds must exist even though only one of them is read below.
    if (!axes_known(node) || !data.has_lower_value() || !data.has_upper_value())
        return false;
    const Tensor& bound = upper ? data.get_upper_value() : data.get_lower_value();
    // The axes' lower value is used because axes_known has made it equal to the upper one.
    const Tensor& axes_value = node.get_input_tensor(1).get_lower_value();
    const auto axes = detail::axes_from_tensor(axes_value, bound.get_shape().size());
    if (!axes)
        return false;
    bool valid = true;
    // Only i32 and i64 bounds are handled; any other type leaves known_type false.
    const bool known_type = dispatch_element_type<element::Type_t::i32, element::Type_t::i64>(
        bound.get_element_type(), [&]<class T>() {
            constexpr T top = std::numeric_limits<T>::max();
            const Shape shape = reduction_output_shape(bound.get_shape(), *axes, node.get_keep_dims());
            Tensor& out = reference::prepare_output(output_values, 0, bound.get_element_type(), shape);
            T* y = out.data<T>();
            // Sums start at 0 and products at 1.
            std::fill(y, y + out.get_size(), T(product ? 1 : 0));
            const T* x = bound.data<const T>();
            reference::for_each_reduced(bound.get_shape(), *axes, [&](size_t i, size_t o) {
                const T v = x[i];
                T result;
                // A negative bound marks the whole result invalid. The loop still runs to the end,
                // but the function then returns false.
                if (v < 0)
                    valid = false;
                else if (y[o] == top || v == top)
                    y[o] = top;
                else if (product ? __builtin_mul_overflow(y[o], v, &result) : __builtin_add_overflow(y[o], v, &result))
                    y[o] = top;
                else
                    y[o] = result;
            });
        });
    // Fails for an element type other than i32/i64 and for any negative bound.
    return known_type && valid;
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

// has_evaluate checks the same TYPES list that evaluate dispatches over.
#define QX_DEFINE_ARITHMETIC_REDUCTION(NAME, REDUCER, TYPES)                                 \
    QX_DEFINE_REDUCTION_BASICS(NAME, ArithmeticReduction)                                    \
    bool NAME::evaluate(TensorVector& outputs, const TensorVector& inputs) const {           \
        return evaluate_reduction<REDUCER, TYPES>(outputs, inputs, m_keep_dims);             \
    }                                                                                        \
    bool NAME::has_evaluate() const {                                                        \
        return reference::input_type_in<TYPES>(*this);                                       \
    }

namespace v1 {
// The five v1 arithmetic reductions accept NumericTypes; ReduceL2 in v4 accepts only RealTypes.
QX_DEFINE_ARITHMETIC_REDUCTION(ReduceSum, Sum, NumericTypes)
QX_DEFINE_ARITHMETIC_REDUCTION(ReduceMean, Mean, NumericTypes)
QX_DEFINE_ARITHMETIC_REDUCTION(ReduceMax, Max, NumericTypes)
QX_DEFINE_ARITHMETIC_REDUCTION(ReduceMin, Min, NumericTypes)
QX_DEFINE_ARITHMETIC_REDUCTION(ReduceProd, Prod, NumericTypes)

bool ReduceMax::evaluate_lower(TensorVector& output_values) const {
    // Max and Min share the monotonic bound path; Sum and Prod use the saturating one.
    return monotonic_reduction_bound(*this, output_values, false);
}
bool ReduceMax::evaluate_upper(TensorVector& output_values) const {
    return monotonic_reduction_bound(*this, output_values, true);
}
bool ReduceMin::evaluate_lower(TensorVector& output_values) const {
    return monotonic_reduction_bound(*this, output_values, false);
}
bool ReduceMin::evaluate_upper(TensorVector& output_values) const {
    return monotonic_reduction_bound(*this, output_values, true);
}
bool ReduceSum::evaluate_lower(TensorVector& output_values) const {
    // ReduceMean, ReduceL2 and the logical reductions define no bound evaluation here.
    return saturating_reduction_bound(*this, output_values, false, false);
}
bool ReduceSum::evaluate_upper(TensorVector& output_values) const {
    return saturating_reduction_bound(*this, output_values, true, false);
}
bool ReduceProd::evaluate_lower(TensorVector& output_values) const {
    return saturating_reduction_bound(*this, output_values, false, true);
}
bool ReduceProd::evaluate_upper(TensorVector& output_values) const {
    return saturating_reduction_bound(*this, output_values, true, true);
}

// The logical reductions share the constructor and clone, but use LogicalReduction as their base
// and have their own evaluate.
QX_DEFINE_REDUCTION_BASICS(ReduceLogicalAnd, LogicalReduction)

bool ReduceLogicalAnd::evaluate(TensorVector& outputs, const TensorVector& inputs) const {
    return evaluate_logical_reduction(outputs, inputs, m_keep_dims, true);
}

bool ReduceLogicalAnd::has_evaluate() const {
    // Mirrors the boolean check in evaluate_logical_reduction. The input-count test comes first so
    // that reading input 0's type is only done when it exists.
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

// Each operation is registered with the opset version of its namespace.
QX_REGISTER_OPERATION(qx::op::v1::ReduceSum, 1);
QX_REGISTER_OPERATION(qx::op::v1::ReduceMean, 1);
QX_REGISTER_OPERATION(qx::op::v1::ReduceMax, 1);
QX_REGISTER_OPERATION(qx::op::v1::ReduceMin, 1);
QX_REGISTER_OPERATION(qx::op::v1::ReduceProd, 1);
QX_REGISTER_OPERATION(qx::op::v1::ReduceLogicalAnd, 1);
QX_REGISTER_OPERATION(qx::op::v1::ReduceLogicalOr, 1);
QX_REGISTER_OPERATION(qx::op::v4::ReduceL2, 4);
