// AVX2 code of the recurrent kernel's activations, compiled for the AVX2 set; recurrent.cpp calls in
// here only where the processor has the instructions.

#include "recurrent_avx2.hpp"

#include "quorvix/kernels/math.hpp"

#include "isa/simd_avx2.inl"
#include "isa/simd_vector.inl"

#define QX_INLINE __attribute__((always_inline)) inline
#define QX_INLINE_LAMBDA __attribute__((always_inline))

namespace qx::kernels::recurrent_avx2 {
namespace {

// simd::exp of math.hpp: 2^k * exp(r), k = round(x / ln 2), ln 2 split in two parts; NaN kept.
QX_INLINE vf exp8(vf value) {
    const vf nan = _mm256_cmp_ps(value, value, _CMP_UNORD_Q);
    vf x = _mm256_blendv_ps(value, _mm256_setzero_ps(), nan);
    x = _mm256_min_ps(_mm256_max_ps(x, vset1(-150.0f)), vset1(150.0f));
    const vf shifter = vset1(12582912.0f);
    const vf kf = _mm256_sub_ps(_mm256_fmadd_ps(x, vset1(1.44269504088896341f), shifter), shifter);
    const vf r = _mm256_fmadd_ps(kf, vset1(2.12194440e-4f), _mm256_fnmadd_ps(kf, vset1(0.693359375f), x));
    vf p = vset1(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, vset1(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, vset1(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, vset1(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, vset1(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, vset1(5.0000001201e-1f));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, vset1(1.0f)));
    // 2^k in two normal factors.
    const __m256i k = _mm256_cvttps_epi32(kf);
    const __m256i k1 = _mm256_srai_epi32(k, 1);
    const __m256i k2 = _mm256_sub_epi32(k, k1);
    const __m256i bias = _mm256_set1_epi32(127);
    const vf f1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(k1, bias), 23));
    const vf f2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(k2, bias), 23));
    return _mm256_blendv_ps(_mm256_mul_ps(_mm256_mul_ps(p, f1), f2), value, nan);
}

QX_INLINE vf sigmoid8(vf x) {
    return _mm256_div_ps(vset1(1.0f), _mm256_add_ps(exp8(_mm256_sub_ps(_mm256_setzero_ps(), x)), vset1(1.0f)));
}

// simd::tanh of math.hpp: an odd polynomial near zero, 1 - 2 / (e^2|x| + 1) elsewhere.
QX_INLINE vf tanh8(vf x) {
    const vf sign = vset1(-0.0f);
    const vf a = _mm256_andnot_ps(sign, x);
    const vf z = _mm256_mul_ps(a, a);
    vf s = _mm256_fmadd_ps(z, vset1(-5.70498872745e-3f), vset1(2.06390887954e-2f));
    s = _mm256_fmadd_ps(s, z, vset1(-5.37397155531e-2f));
    s = _mm256_fmadd_ps(s, z, vset1(1.33314422036e-1f));
    s = _mm256_fmadd_ps(s, z, vset1(-3.33332819422e-1f));
    const vf small = _mm256_fmadd_ps(_mm256_mul_ps(s, z), a, a);
    const vf e = exp8(_mm256_add_ps(a, a));
    const vf large = _mm256_sub_ps(vset1(1.0f), _mm256_div_ps(vset1(2.0f), _mm256_add_ps(e, vset1(1.0f))));
    const vf result = _mm256_blendv_ps(large, small, _mm256_cmp_ps(a, vset1(0.625f), _CMP_LT_OQ));
    return _mm256_or_ps(result, _mm256_and_ps(sign, x));
}

// x[i] = f(x[i]) eight at a time; the tail through the four-lane form `Tail` of math.hpp.
template <class Tail, class F>
QX_INLINE void map(float* x, size_t n, F f) {
    size_t i = 0;
    for (; i + lanes <= n; i += lanes)
        vstore(x + i, f(vload(x + i)));
    if (i < n)
        Tail{}(x + i, x + i, n - i);
}

}  // namespace

void sigmoid(float* x, size_t n) {
    map<Sigmoid>(x, n, [](vf v) QX_INLINE_LAMBDA { return sigmoid8(v); });
}

void tanh(float* x, size_t n) {
    map<Tanh>(x, n, [](vf v) QX_INLINE_LAMBDA { return tanh8(v); });
}

}  // namespace qx::kernels::recurrent_avx2

#include "isa/simd_end.inl"
