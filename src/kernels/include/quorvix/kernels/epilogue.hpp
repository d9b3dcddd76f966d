#pragma once
// What the convolution and matrix-product kernels may apply to their results while a tile is
// still in cache, instead of another pass over the whole tensor: a bias per output channel (a
// row or a column of a product) and then an activation. The default does nothing.
//
//   kernels::Epilogue<float> e;
//   e.bias = bias;                          // one value per output channel
//   e.activation = kernels::Activation::relu;
//   kernels::convolution(data, filters, out, geometry, e);
//
// Results match the separate Add and activation operations exactly: the bias is added to the
// finished sum, and the activations are the operations' own formulas (NaN passes through) and,
// for the logistic function, tanh and HSwish, the operations' own kernels.
//
// Instruction sets: any x86-64 (math.hpp's four lanes); the AVX2 and AVX-512 kernels of gemm.hpp
// and convolution.hpp apply the bias and the in_registers() activations in their own registers.

#include <cstddef>
#include <type_traits>

#include "quorvix/base/except.hpp"
#include "quorvix/kernels/math.hpp"

namespace qx::kernels {

enum class Activation {
    none,
    relu,     // x < 0 ? 0 : x
    clamp,    // x < low ? low : (x > high ? high : x)
    sigmoid,  // 1 / (1 + e^-x), as the Sigmoid operation (floating-point types only)
    tanh,     // as the Tanh operation (floating-point types only)
    hswish,   // x * min(max(x + 3, 0), 6) / 6, as the HSwish operation (floating-point types only)
    swish,    // x / (1 + e^-x), as the Swish operation without beta (floating-point types only)
    gelu_erf,   // x (1 + erf(x / sqrt 2)) / 2, as Gelu's exact form (floating-point types only)
    gelu_tanh,  // Gelu's tanh approximation (floating-point types only)
};

// Whether an activation is a comparison the vector kernels apply in their registers; the others
// run over each piece of the result once it is stored, still in cache.
inline bool in_registers(Activation a) {
    return a == Activation::none || a == Activation::relu || a == Activation::clamp;
}

// The activations the depthwise strips, the 1x1 tiles and the direct kernel's rows apply to their
// results in registers: HSwish too, a few vector operations per result where a pass over the
// stored results read and wrote them again.
inline bool in_lanes(Activation a) {
    return in_registers(a) || a == Activation::hswish;
}

template <class T>
struct Epilogue {
    // Added before the activation. Convolution: one value per output channel over all groups
    // (length groups * out_channels). Matrix product: one per column of C, or one per row when
    // bias_per_row is set. Null: no bias.
    const T* bias = nullptr;
    bool bias_per_row = false;
    Activation activation = Activation::none;
    // Bounds of Activation::clamp.
    T low = T(0), high = T(0);
    // Convolution only: the result is max-pooled over 2x2 windows at stride 2 (no padding, the
    // last row and column of an odd size dropped) after the activation, and `out` holds the
    // pooled planes. Not part of empty(), which concerns the per-element terms.
    bool max_pool_2x2 = false;
    // Added after the bias and before the activation, one value per result element (a residual
    // connection's other branch). Convolution: laid out as the result; never with max_pool_2x2.
    // Matrix product: laid out as C, element (i, j) at residual[i * ldc + j]. Never the memory of
    // the result itself. Null: none.
    const T* residual = nullptr;

    bool empty() const { return bias == nullptr && activation == Activation::none && residual == nullptr; }
};

// What a kernel applies before the residual's terms: the bias alone where there is a residual
// (the residual and the activation then follow over the stored piece, add_residual), else all.
template <class T>
Epilogue<T> before_residual(const Epilogue<T>& e) {
    Epilogue<T> inner = e;
    if (e.residual) {
        inner.residual = nullptr;
        inner.activation = Activation::none;
    }
    return inner;
}

template <class T>
void apply_after(T* y, size_t count, Activation a);

namespace epilogue_detail {

template <Activation A, class T>
inline T activate(T x, T low, T high) {
    if constexpr (A == Activation::relu)
        return x < T(0) ? T(0) : x;
    else if constexpr (A == Activation::clamp)
        return x < low ? low : (x > high ? high : x);
    else
        return x;
}

// y[i] = act(y[i] + bias(i)); `bias` null adds nothing (not even a zero, which would turn -0 into
// +0), `Step` 0 reads one bias for the whole row, 1 one per element.
template <Activation A, size_t Step, class T>
void apply(T* y, size_t count, const T* bias, T low, T high) {
    if (bias) {
        for (size_t i = 0; i < count; ++i)
            y[i] = activate<A>(y[i] + bias[i * Step], low, high);
    } else if constexpr (A != Activation::none) {
        for (size_t i = 0; i < count; ++i)
            y[i] = activate<A>(y[i], low, high);
    }
}

template <size_t Step, class T>
void apply(T* y, size_t count, const T* bias, const Epilogue<T>& e) {
    switch (e.activation) {
    case Activation::none:
        return apply<Activation::none, Step>(y, count, bias, e.low, e.high);
    case Activation::relu:
        return apply<Activation::relu, Step>(y, count, bias, e.low, e.high);
    case Activation::clamp:
        return apply<Activation::clamp, Step>(y, count, bias, e.low, e.high);
    case Activation::sigmoid:
    case Activation::tanh:
    case Activation::hswish:
    case Activation::swish:
    case Activation::gelu_erf:
    case Activation::gelu_tanh:
        apply<Activation::none, Step>(y, count, bias, e.low, e.high);
        return apply_after(y, count, e.activation);
    }
}

}  // namespace epilogue_detail

// The activations that run over stored values (in_registers false): y[i] = act(y[i]).
template <class T>
void apply_after(T* y, size_t count, Activation a) {
    if constexpr (std::is_floating_point_v<T>) {
        if (a == Activation::sigmoid)
            Sigmoid{}(y, y, count);
        else if (a == Activation::tanh)
            Tanh{}(y, y, count);
        else if (a == Activation::hswish)
            HSwish{}(y, y, count);
        else if (a == Activation::swish)
            Swish{}(y, y, count);
        else if (a == Activation::gelu_erf)
            GeluErf{}(y, y, count);
        else if (a == Activation::gelu_tanh)
            GeluTanh{}(y, y, count);
    } else {
        QX_ASSERT(in_registers(a), "The logistic function, tanh, HSwish and swish take floating-point values");
    }
}

// y[i] = act(y[i] + *bias) over a row: one bias (or none, when null) for all of it.
template <class T>
void apply_epilogue_row(T* y, size_t count, const T* bias, const Epilogue<T>& e) {
    epilogue_detail::apply<0>(y, count, bias, e);
}

// y[i] = act(y[i] + bias[i]) over a row: a bias per element (or none, when null).
template <class T>
void apply_epilogue_columns(T* y, size_t count, const T* bias, const Epilogue<T>& e) {
    epilogue_detail::apply<1>(y, count, bias, e);
}

// y = act(y + residual) over `rows` rows of `count` results, `stride` apart: y lies in the result
// `out`, laid out like e.residual.
template <class T>
void add_residual(T* y, const T* out, size_t rows, size_t count, size_t stride, const Epilogue<T>& e) {
    const T* r = e.residual + (y - out);
    for (size_t i = 0; i < rows; ++i)
        apply_epilogue_columns(y + i * stride, count, r + i * stride, e);
}

}  // namespace qx::kernels
