// The int8 sum of the fused form and the product with AVX2 and FMA, eight at a time: the compiler
// keeps add_int8.cpp's loops scalar. The unit is compiled without contraction (the kernels' list):
// the product's multiply and add round apart, the sum's fused multiply-adds are written out.

#include "add_int8_loops.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <type_traits>

#include "isa/simd_avx2.inl"
#include "isa/simd_begin.inl"

namespace qx::kernels::int8::QX_ISA {

namespace {

template <class T>
__attribute__((always_inline)) inline __m256 floats(const T* p) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm256_cvtepi32_ps(std::is_signed_v<T> ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes));
}

// Three times as fast as the compiled loop.
template <class T>
void product_of(const T* a, const T* b, size_t begin, size_t end, const AddRequantize& q, T* y) {
    const __m256 a_zero = _mm256_set1_ps(q.a.zero), b_zero = _mm256_set1_ps(q.b.zero);
    const __m256 ratio = _mm256_set1_ps(product_ratio(q)), y_zero = _mm256_set1_ps(q.y_zero);
    const __m256 low = _mm256_set1_ps(std::numeric_limits<T>::min());
    const __m256 high = _mm256_set1_ps(std::numeric_limits<T>::max());
    size_t i = begin;
    for (; i + 8 <= end; i += 8) {
        const __m256 a_diff = _mm256_sub_ps(floats(a + i), a_zero), b_diff = _mm256_sub_ps(floats(b + i), b_zero);
        const __m256 product = _mm256_mul_ps(a_diff, b_diff);
        const __m256 value = _mm256_add_ps(_mm256_mul_ps(product, ratio), y_zero);
        // max_ps gives its second operand for a NaN: the bound.
        const __m256i v = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(value, low), high));
        const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        const __m128i bytes = std::is_signed_v<T> ? _mm_packs_epi16(words, words) : _mm_packus_epi16(words, words);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y + i), bytes);
    }
    product_range(a, b, i, end, q, y);
}

}  // namespace

// The conversion to int32 rounds half to even, as the processor rounds by default.
void ratio(const uint8_t* a, const uint8_t* b, size_t begin, size_t end, const Ratios& r, uint8_t* y) {
    const __m256 ra = _mm256_set1_ps(r.a), rb = _mm256_set1_ps(r.b), constant = _mm256_set1_ps(r.constant);
    const __m256 low = _mm256_setzero_ps(), high = _mm256_set1_ps(255.0f);
    size_t i = begin;
    for (; i + 8 <= end; i += 8) {
        const __m256 value = _mm256_fmadd_ps(floats(a + i), ra, _mm256_fmadd_ps(floats(b + i), rb, constant));
        const __m256i v = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(value, low), high));
        const __m128i words = _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y + i), _mm_packus_epi16(words, words));
    }
    ratio_range(a, b, i, end, r, y);
}

void product(const uint8_t* a, const uint8_t* b, size_t begin, size_t end, const AddRequantize& q, uint8_t* y) {
    product_of(a, b, begin, end, q, y);
}

void product(const int8_t* a, const int8_t* b, size_t begin, size_t end, const AddRequantize& q, int8_t* y) {
    product_of(a, b, begin, end, q, y);
}

}  // namespace qx::kernels::int8::QX_ISA

#include "isa/simd_end.inl"

#else

namespace qx::kernels::int8::avx2 {
void ratio(const uint8_t*, const uint8_t*, size_t, size_t, const Ratios&, uint8_t*) {}
void product(const uint8_t*, const uint8_t*, size_t, size_t, const AddRequantize&, uint8_t*) {}
void product(const int8_t*, const int8_t*, size_t, size_t, const AddRequantize&, int8_t*) {}
}  // namespace qx::kernels::int8::avx2

#endif
