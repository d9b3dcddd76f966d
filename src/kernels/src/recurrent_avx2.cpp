// AVX2 code of the recurrent kernel's activations, compiled for the AVX2 set; recurrent.cpp calls in
// here only where the processor has the instructions.

#include "recurrent_avx2.hpp"

#include <immintrin.h>

#include "quorvix/kernels/math.hpp"

#include "isa/simd_avx2.inl"
#include "isa/simd_begin.inl"

#define QX_INLINE __attribute__((always_inline)) inline
#define QX_INLINE_LAMBDA __attribute__((always_inline))

namespace qx::kernels::recurrent_avx2 {
namespace {

constexpr size_t lanes = 8;

QX_INLINE __m256 set(float v) {
    return _mm256_set1_ps(v);
}

// simd::exp of math.hpp: 2^k * exp(r), k = round(x / ln 2), ln 2 split in two parts; NaN kept.
QX_INLINE __m256 exp8(__m256 value) {
    const __m256 nan = _mm256_cmp_ps(value, value, _CMP_UNORD_Q);
    __m256 x = _mm256_blendv_ps(value, _mm256_setzero_ps(), nan);
    x = _mm256_min_ps(_mm256_max_ps(x, set(-150.0f)), set(150.0f));
    const __m256 shifter = set(12582912.0f);
    const __m256 kf = _mm256_sub_ps(_mm256_fmadd_ps(x, set(1.44269504088896341f), shifter), shifter);
    const __m256 r = _mm256_fmadd_ps(kf, set(2.12194440e-4f), _mm256_fnmadd_ps(kf, set(0.693359375f), x));
    __m256 p = set(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, set(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, set(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, set(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, set(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, set(5.0000001201e-1f));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, set(1.0f)));
    // 2^k in two normal factors.
    const __m256i k = _mm256_cvttps_epi32(kf);
    const __m256i k1 = _mm256_srai_epi32(k, 1);
    const __m256i k2 = _mm256_sub_epi32(k, k1);
    const __m256i bias = _mm256_set1_epi32(127);
    const __m256 f1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(k1, bias), 23));
    const __m256 f2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(k2, bias), 23));
    return _mm256_blendv_ps(_mm256_mul_ps(_mm256_mul_ps(p, f1), f2), value, nan);
}

QX_INLINE __m256 sigmoid8(__m256 x) {
    return _mm256_div_ps(set(1.0f), _mm256_add_ps(exp8(_mm256_sub_ps(_mm256_setzero_ps(), x)), set(1.0f)));
}

// simd::tanh of math.hpp: an odd polynomial near zero, 1 - 2 / (e^2|x| + 1) elsewhere.
QX_INLINE __m256 tanh8(__m256 x) {
    const __m256 sign = set(-0.0f);
    const __m256 a = _mm256_andnot_ps(sign, x);
    const __m256 z = _mm256_mul_ps(a, a);
    __m256 s = _mm256_fmadd_ps(z, set(-5.70498872745e-3f), set(2.06390887954e-2f));
    s = _mm256_fmadd_ps(s, z, set(-5.37397155531e-2f));
    s = _mm256_fmadd_ps(s, z, set(1.33314422036e-1f));
    s = _mm256_fmadd_ps(s, z, set(-3.33332819422e-1f));
    const __m256 small = _mm256_fmadd_ps(_mm256_mul_ps(s, z), a, a);
    const __m256 e = exp8(_mm256_add_ps(a, a));
    const __m256 large = _mm256_sub_ps(set(1.0f), _mm256_div_ps(set(2.0f), _mm256_add_ps(e, set(1.0f))));
    const __m256 result = _mm256_blendv_ps(large, small, _mm256_cmp_ps(a, set(0.625f), _CMP_LT_OQ));
    return _mm256_or_ps(result, _mm256_and_ps(sign, x));
}

// x[i] = f(x[i]) eight at a time; the tail through the four-lane form `Tail` of math.hpp.
template <class Tail, class F>
QX_INLINE void map(float* x, size_t n, F f) {
    size_t i = 0;
    for (; i + lanes <= n; i += lanes)
        _mm256_storeu_ps(x + i, f(_mm256_loadu_ps(x + i)));
    if (i < n)
        Tail{}(x + i, x + i, n - i);
}

}  // namespace

void sigmoid(float* x, size_t n) {
    map<Sigmoid>(x, n, [](__m256 v) QX_INLINE_LAMBDA { return sigmoid8(v); });
}

void tanh(float* x, size_t n) {
    map<Tanh>(x, n, [](__m256 v) QX_INLINE_LAMBDA { return tanh8(v); });
}

}  // namespace qx::kernels::recurrent_avx2

#include "isa/simd_end.inl"
