#pragma once
// exp, tanh, the logistic function, erf, both forms of Gelu, Swish, sin and cos for float. The
// formulas (simd_formulas.inl) run on one value or on compiler vectors: plain loops over float
// selects do not vectorise while the compiler must keep floating-point traps exact. They agree with the
// standard library's functions in double to a few units in the last place, subnormal results
// included; NaN gives NaN, overflow infinity. The double forms are the standard library's.
//
// Each function object maps one value or a contiguous array, so reference::apply_unary can run
// it over whole chunks. Every instruction set gives the same bits.
//
// Instruction sets: the arrays of float run in sixteen lanes with AVX-512, eight with AVX2, four
// on any x86-64 (math.cpp chooses by cpu_isa()); single values use the four-lane helpers' scalar
// forms.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qx::kernels {

namespace simd {

// Four lanes: the width every x86-64 processor has, so no other code path is needed.
using f4 = float __attribute__((vector_size(16)));
using i4 = int32_t __attribute__((vector_size(16)));
using u4 = uint32_t __attribute__((vector_size(16)));
inline constexpr size_t lanes = 4;

using vf = f4;
using vi = i4;
using vu = u4;
#include "quorvix/kernels/simd_lanes.inl"

// The same helpers on one float, so that a single value takes the formulas too.
inline float splat(float, float c) {
    return c;
}
inline float select(bool c, float a, float b) {
    return c ? a : b;
}
inline int32_t to_int(float v) {
    return static_cast<int32_t>(v);
}
inline float pow2(int32_t k) {
    return std::bit_cast<float>(static_cast<uint32_t>(k + 127) << 23);
}
inline float abs(float v) {
    return std::fabs(v);
}
inline float copysign(float magnitude, float sign) {
    return std::copysign(magnitude, sign);
}

#include "quorvix/kernels/simd_formulas.inl"

// One value as the array forms take it: beyond sin_cos_limit (and for infinities and NaN) the
// standard library's.
inline float sin(float x) {
    return abs(x) <= sin_cos_limit ? sin_cos(x, 0) : std::sin(x);
}
inline float cos(float x) {
    return abs(x) <= sin_cos_limit ? sin_cos(x, 1) : std::cos(x);
}

}  // namespace simd

// The functions with an array form for float (see map_f32).
enum class FloatFunction { exp, tanh, sigmoid, erf, gelu_erf, gelu_tanh, swish, hswish, sin, cos };

// y[i] = function(x[i]) for i < n (swish with `beta`), in the widest lanes cpu_isa() allows.
void map_f32(FloatFunction function, const float* x, float* y, size_t n, float beta = 1.0f);

// Softmax (log-softmax with `log`) of the contiguous row x[0, n) into y, as reference::softmax
// computes it up to rounding (the sum's order, fused multiply-adds in the exponentials), in the
// widest lanes cpu_isa() allows (softmax_avx2.cpp, softmax_avx512.cpp).
void softmax_row_f32(const float* x, float* y, size_t n, bool log);

// The probabilities of a row of attention scores in place: softmax(x * scale + bias), where a
// bias of -inf masks its key out whatever the score; `bias` (one per key) and `allowed` (a byte
// per key, 0: masked out) may be null. A row whose every key is masked out gives zeros, not NaN.
// One pass for the scores and their maximum, one for the exponentials and their sum. The 16 floats
// past the row, x[n, n + 16), must be memory of the caller's: they are read and written back
// unchanged (by the same thread), so that the row's last vector is read whole.
void scaled_softmax_row_f32(float* x, size_t n, float scale, const float* bias, const uint8_t* allowed);

// Function objects over one value (float or double) or a contiguous array of them.
#define QX_KERNELS_FLOAT_FUNCTION(NAME, FUNCTION, DOUBLE_FORM)                                     \
    struct NAME {                                                                                  \
        float operator()(float x) const { return simd::FUNCTION(x); }                              \
        double operator()(double x) const { return DOUBLE_FORM; }                                  \
        void operator()(const float* x, float* y, size_t n) const {                                \
            map_f32(FloatFunction::FUNCTION, x, y, n);                                             \
        }                                                                                          \
        void operator()(const double* x, double* y, size_t n) const {                              \
            for (size_t i = 0; i < n; ++i)                                                         \
                y[i] = (*this)(x[i]);                                                              \
        }                                                                                          \
    };

QX_KERNELS_FLOAT_FUNCTION(Exp, exp, std::exp(x))
QX_KERNELS_FLOAT_FUNCTION(Tanh, tanh, std::tanh(x))
QX_KERNELS_FLOAT_FUNCTION(Sigmoid, sigmoid, 1.0 / (1.0 + std::exp(-x)))
QX_KERNELS_FLOAT_FUNCTION(Erf, erf, std::erf(x))
QX_KERNELS_FLOAT_FUNCTION(GeluErf, gelu_erf, 0.5 * x * std::erfc(-x * 0.70710678118654752440))
QX_KERNELS_FLOAT_FUNCTION(HSwish, hswish, x * std::min(std::max(x + 3.0, 0.0), 6.0) / 6.0)
QX_KERNELS_FLOAT_FUNCTION(Sin, sin, std::sin(x))
QX_KERNELS_FLOAT_FUNCTION(Cos, cos, std::cos(x))
QX_KERNELS_FLOAT_FUNCTION(GeluTanh, gelu_tanh, x / (1.0 + std::exp(-2.0 * 0.79788456080286537 * (x + 0.044715 * x * x * x))))

#undef QX_KERNELS_FLOAT_FUNCTION

// x * sigmoid(beta * x).
struct Swish {
    double beta = 1.0;
    float operator()(float x) const { return simd::swish(x, static_cast<float>(beta)); }
    double operator()(double x) const { return x / (1.0 + std::exp(-beta * x)); }
    void operator()(const float* x, float* y, size_t n) const {
        map_f32(FloatFunction::swish, x, y, n, static_cast<float>(beta));
    }
    void operator()(const double* x, double* y, size_t n) const {
        for (size_t i = 0; i < n; ++i)
            y[i] = (*this)(x[i]);
    }
};

}  // namespace qx::kernels
