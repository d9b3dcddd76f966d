#pragma once
// exp, tanh and the logistic function for float in a form that runs four values at a time
// (compiler vector types: plain loops over float selects do not vectorise while the compiler must
// keep floating-point traps exact). They agree with the standard library's functions to a few
// units in the last place, subnormal results included; NaN gives NaN, overflow infinity. The
// double forms are the standard library's.
//
// Each function object maps one value or a contiguous array, so reference::apply_unary can run
// it over whole chunks.
//
// Instruction sets: any x86-64 (SSE2, four lanes of the compiler's vector types).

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

// The same operations on one float and on four, so one formula serves both.
inline float splat(float, float c) {
    return c;
}
inline f4 splat(f4, float c) {
    return f4{} + c;
}
inline float select(bool c, float a, float b) {
    return c ? a : b;
}
inline f4 select(i4 c, f4 a, f4 b) {
    return c ? a : b;
}
inline int32_t to_int(float v) {
    return static_cast<int32_t>(v);
}
inline i4 to_int(f4 v) {
    return __builtin_convertvector(v, i4);
}
// 2^k for k in the exponent range of normal floats.
inline float pow2(int32_t k) {
    return std::bit_cast<float>(static_cast<uint32_t>(k + 127) << 23);
}
inline f4 pow2(i4 k) {
    return reinterpret_cast<f4>(reinterpret_cast<u4>(k + 127) << 23);
}
inline float abs(float v) {
    return std::fabs(v);
}
inline f4 abs(f4 v) {
    return reinterpret_cast<f4>(reinterpret_cast<u4>(v) & 0x7fffffffu);
}
// |magnitude| with the sign of `sign`.
inline float copysign(float magnitude, float sign) {
    return std::copysign(magnitude, sign);
}
inline f4 copysign(f4 magnitude, f4 sign) {
    return reinterpret_cast<f4>((reinterpret_cast<u4>(magnitude) & 0x7fffffffu) |
                                (reinterpret_cast<u4>(sign) & 0x80000000u));
}

template <class V>
V exp(V value) {
    // exp(x) = 2^k * exp(r), k = round(x / ln 2), |r| <= ln 2 / 2, with ln 2 split in two parts
    // so that r is exact. NaN is set aside so that no conversion sees it.
    const auto nan = value != value;
    V x = select(nan, splat(value, 0.0f), value);
    x = select(x < -150.0f, splat(x, -150.0f), x);
    x = select(x > 150.0f, splat(x, 150.0f), x);
    const float shifter = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
    const V kf = (x * 1.44269504088896341f + shifter) - shifter;
    const V r = (x - kf * 0.693359375f) + kf * 2.12194440e-4f;
    V p = splat(x, 1.9875691500e-4f);
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    // 2^k in two normal factors, so that results near the ends of the range neither overflow
    // early nor flush to zero.
    const auto k = to_int(kf);
    const auto k1 = k / 2;
    return select(nan, value, p * pow2(k1) * pow2(k - k1));
}

template <class V>
V tanh(V x) {
    // tanh is odd: computed for |x|, the sign (of zero too) put back. Near zero an odd polynomial
    // keeps the relative accuracy; elsewhere 1 - 2 / (e^2|x| + 1).
    const V a = abs(x);
    const V z = a * a;
    const V small = ((((z * -5.70498872745e-3f + 2.06390887954e-2f) * z - 5.37397155531e-2f) * z +
                      1.33314422036e-1f) * z - 3.33332819422e-1f) * z * a + a;
    const V large = 1.0f - 2.0f / (simd::exp(a * 2.0f) + 1.0f);
    return copysign(select(a < 0.625f, small, large), x);
}

template <class V>
V sigmoid(V x) {
    return 1.0f / (simd::exp(-x) + 1.0f);
}

// y[i] = f(x[i]) for i < n, four at a time; the tail goes through a padded block.
template <class F>
void map(const float* x, float* y, size_t n, F f) {
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        f4 v;
        std::memcpy(&v, x + i, sizeof v);
        v = f(v);
        std::memcpy(y + i, &v, sizeof v);
    }
    if (i < n) {
        f4 v{};
        std::memcpy(&v, x + i, (n - i) * sizeof(float));
        v = f(v);
        std::memcpy(y + i, &v, (n - i) * sizeof(float));
    }
}

}  // namespace simd

// Function objects over one value (float or double) or a contiguous array of them.
#define QX_KERNELS_FLOAT_FUNCTION(NAME, FUNCTION, DOUBLE_FORM)                                     \
    struct NAME {                                                                                  \
        float operator()(float x) const { return simd::FUNCTION(x); }                              \
        double operator()(double x) const { return DOUBLE_FORM; }                                  \
        void operator()(const float* x, float* y, size_t n) const {                                \
            simd::map(x, y, n, [](simd::f4 v) { return simd::FUNCTION(v); });                      \
        }                                                                                          \
        void operator()(const double* x, double* y, size_t n) const {                              \
            for (size_t i = 0; i < n; ++i)                                                         \
                y[i] = (*this)(x[i]);                                                              \
        }                                                                                          \
    };

QX_KERNELS_FLOAT_FUNCTION(Exp, exp, std::exp(x))
QX_KERNELS_FLOAT_FUNCTION(Tanh, tanh, std::tanh(x))
QX_KERNELS_FLOAT_FUNCTION(Sigmoid, sigmoid, 1.0 / (1.0 + std::exp(-x)))

#undef QX_KERNELS_FLOAT_FUNCTION

}  // namespace qx::kernels
