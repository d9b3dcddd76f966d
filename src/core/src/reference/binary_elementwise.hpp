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

#include "broadcast.hpp"
#include "quorvix/core/except.hpp"
#include "quorvix/runtime/tensor.hpp"

namespace qx::reference {

template <element::Type_t... Ts>
struct type_list {};

// The storage type kernels see for each element type.
template <element::Type_t ET> struct storage;
template <> struct storage<element::Type_t::boolean> { using type = char; };
template <> struct storage<element::Type_t::bf16> { using type = bfloat16; };
template <> struct storage<element::Type_t::f16> { using type = float16; };
template <> struct storage<element::Type_t::f32> { using type = float; };
template <> struct storage<element::Type_t::f64> { using type = double; };
template <> struct storage<element::Type_t::i8> { using type = int8_t; };
template <> struct storage<element::Type_t::i16> { using type = int16_t; };
template <> struct storage<element::Type_t::i32> { using type = int32_t; };
template <> struct storage<element::Type_t::i64> { using type = int64_t; };
template <> struct storage<element::Type_t::u8> { using type = uint8_t; };
template <> struct storage<element::Type_t::u16> { using type = uint16_t; };
template <> struct storage<element::Type_t::u32> { using type = uint32_t; };
template <> struct storage<element::Type_t::u64> { using type = uint64_t; };

using real_types = type_list<element::Type_t::f32, element::Type_t::f16, element::Type_t::bf16, element::Type_t::f64>;
using arithmetic_types = type_list<element::Type_t::f32, element::Type_t::f16, element::Type_t::bf16,
                                   element::Type_t::f64, element::Type_t::i8, element::Type_t::i16,
                                   element::Type_t::i32, element::Type_t::i64, element::Type_t::u8,
                                   element::Type_t::u16, element::Type_t::u32, element::Type_t::u64>;
using comparable_types = type_list<element::Type_t::f32, element::Type_t::f16, element::Type_t::bf16,
                                   element::Type_t::f64, element::Type_t::i8, element::Type_t::i16,
                                   element::Type_t::i32, element::Type_t::i64, element::Type_t::u8,
                                   element::Type_t::u16, element::Type_t::u32, element::Type_t::u64,
                                   element::Type_t::boolean>;
using boolean_types = type_list<element::Type_t::boolean>;

// Calls f.template operator()<T>() with the storage type of `type` when it is in the list.
template <element::Type_t... Ts, class F>
bool dispatch(type_list<Ts...>, element::Type type, F&& f) {
    return ((type == Ts ? (f.template operator()<typename storage<Ts>::type>(), true) : false) || ...);
}

template <element::Type_t... Ts>
bool contains(type_list<Ts...>, element::Type type) {
    return ((type == Ts) || ...);
}

// The tensor itself when its elements are dense, else a dense copy.
inline Tensor dense(const Tensor& tensor) {
    if (tensor.is_continuous())
        return tensor;
    Tensor copy(tensor.get_element_type(), tensor.get_shape());
    tensor.copy_to(copy);
    return copy;
}

// A new tensor when `out` is empty, else `out` reshaped (its element type must be `type`).
inline Tensor& prepare(Tensor& out, const element::Type& type, const Shape& shape) {
    if (!out) {
        out = Tensor(type, shape);
    } else {
        QX_ASSERT(out.get_element_type() == type, "The output tensor has element type ", out.get_element_type(),
                  ", not ", type, ".");
        out.set_shape(shape);
    }
    return out;
}

// outputs[0] = f(inputs[0], inputs[1]) for inputs of one element type from `Types`; the output
// has the inputs' type, or is boolean with `boolean_output`. False when the inputs do not fit
// (count, types, shapes that do not broadcast).
template <class Types, bool boolean_output = false, class F>
bool evaluate_binary(TensorVector& outputs, const TensorVector& inputs, const op::AutoBroadcastSpec& spec, F&& f) {
    if (inputs.size() != 2 || outputs.empty())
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
    Tensor& out = prepare(outputs[0], boolean_output ? element::boolean : type, out_shape);
    return dispatch(Types{}, type, [&]<class T>() {
        using TO = std::conditional_t<boolean_output, char, T>;
        broadcast_binary(static_cast<const T*>(a.data()), static_cast<const T*>(b.data()),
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

}  // namespace qx::reference

namespace qx::reference {

// Booleans compare by truth (any non-zero byte is true); other values as they are.
template <class T>
auto comparable(T value) {
    if constexpr (std::is_same_v<T, char>)
        return value != 0;
    else
        return value;
}

}  // namespace qx::reference
