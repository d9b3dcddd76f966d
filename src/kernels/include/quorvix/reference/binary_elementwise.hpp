#pragma once
// Evaluation of element-wise operations over broadcasting operands: checks the input tensors,
// shapes the output and runs a kernel for the element type.
//
//   return reference::evaluate_binary<reference::arithmetic_types>(
//       outputs, inputs, get_autob(), [](auto a, auto b) { return a + b; });
//
// The kernel is a generic callable over the compute types (float for f16 and bf16; boolean
// values arrive as the stored char 0 or 1).

#include <cstdint>
#include <type_traits>

#include "quorvix/base/element_dispatch.hpp"
#include "quorvix/kernels/elementwise.hpp"
#include "quorvix/reference/broadcast.hpp"
#include "quorvix/reference/typed_eval.hpp"  // contains
#include "quorvix/base/tensor.hpp"

namespace qx::reference {

using arithmetic_types = element::numeric_types;
using comparable_types = element::type_list<element::Type_t::f32, element::Type_t::f16, element::Type_t::bf16,
                                            element::Type_t::f64, element::Type_t::i8, element::Type_t::i16,
                                            element::Type_t::i32, element::Type_t::i64, element::Type_t::u8,
                                            element::Type_t::u16, element::Type_t::u32, element::Type_t::u64,
                                            element::Type_t::boolean>;
using boolean_types = element::type_list<element::Type_t::boolean>;

// The tensor itself when its elements are dense, else a dense copy.
inline Tensor dense(const Tensor& tensor) {
    if (tensor.is_continuous())
        return tensor;
    Tensor copy(tensor.get_element_type(), tensor.get_shape());
    tensor.copy_to(copy);
    return copy;
}

// outputs[0] = f(inputs[0], inputs[1]) for inputs of one element type from `Types`; the output
// has the inputs' type, or is boolean with `boolean_output`; an empty `outputs` receives a new
// tensor. False when the inputs do not fit (count, types, shapes that do not broadcast). Large
// outputs are computed in parallel chunks.
template <class Types, bool boolean_output = false, class F>
bool evaluate_binary(TensorVector& outputs, const TensorVector& inputs, const op::AutoBroadcastSpec& spec, F&& f) {
    if (inputs.size() != 2)
        return false;
    const element::Type type = inputs[0].get_element_type();
    if (inputs[1].get_element_type() != type || !contains(Types{}, type))
        return false;
    Shape out_shape;
    BroadcastPlan plan;
    if (!make_broadcast_plan({inputs[0].get_shape(), inputs[1].get_shape()}, spec, out_shape, plan))
        return false;
    const Tensor a = dense(inputs[0]);
    const Tensor b = dense(inputs[1]);
    outputs.resize(1);
    Tensor& out = qx::prepare_output(outputs[0], boolean_output ? element::boolean : type, out_shape);
    return dispatch_element_type(Types{}, type, [&]<class T>() {
        using TO = std::conditional_t<boolean_output, char, T>;
        kernels::broadcast_binary(static_cast<const T*>(a.data()), static_cast<const T*>(b.data()),
                                  static_cast<TO*>(out.data()), plan, f);
    });
}

// Integer arithmetic that wraps around like numpy's instead of overflowing (undefined in C++):
// computed in an unsigned type at least as wide as unsigned int.
template <class T>
using wrap_t = std::make_unsigned_t<std::conditional_t<(sizeof(T) < sizeof(int)), int, T>>;

template <class T>
T wrapping_add(T a, T b) {
    return static_cast<T>(static_cast<wrap_t<T>>(a) + static_cast<wrap_t<T>>(b));
}
template <class T>
T wrapping_sub(T a, T b) {
    return static_cast<T>(static_cast<wrap_t<T>>(a) - static_cast<wrap_t<T>>(b));
}
template <class T>
T wrapping_mul(T a, T b) {
    return static_cast<T>(static_cast<wrap_t<T>>(a) * static_cast<wrap_t<T>>(b));
}

// Booleans compare by truth (any non-zero byte is true); other values as they are (by
// reference, so that strings are not copied).
template <class T>
decltype(auto) comparable(const T& value) {
    if constexpr (std::is_same_v<T, char>)
        return value != 0;
    else
        return (value);
}

}  // namespace qx::reference
