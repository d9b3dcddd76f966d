#include "quorvix/kernels/add_int8.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/cpu_features.hpp"
#include "round_int8.hpp"

namespace qx::kernels::int8 {

namespace {

template <class T>
inline void add_range(const uint8_t* a, const uint8_t* b, size_t begin, size_t end, const AddRequantize& q, T* y) {
    const float low = q.y_signed ? -128.0f : 0.0f, high = q.y_signed ? 127.0f : 255.0f;
    // Locals: a store through a byte pointer may alias q, which would keep the loop scalar.
    const float a_zero = q.a.zero, a_scale = q.a.scale, b_zero = q.b.zero, b_scale = q.b.scale;
    const float y_scale = q.y_scale, y_zero = q.y_zero;
    const float floor = q.relu ? 0.0f : -std::numeric_limits<float>::infinity();
    // Beyond these every result saturates; within them the rounding trick holds. Bounds that
    // depend on the zero point (not constants) keep the compiler from turning them into branches.
    const float lowest = low - y_zero - 1.0f, highest = high - y_zero + 1.0f;
    for (size_t i = begin; i < end; ++i) {
        const float sum = std::max((float(a[i]) - a_zero) * a_scale + (float(b[i]) - b_zero) * b_scale, floor);
        // min and max rather than std::clamp, and through int32: either would keep the loop scalar.
        const float scaled = std::min(std::max(sum / y_scale, lowest), highest);
        y[i] = static_cast<T>(static_cast<int32_t>(std::min(std::max(round_half_even(scaled) + y_zero, low), high)));
    }
}

// The fused product's one ratio of scales.
float product_ratio(const AddRequantize& q) {
    return q.a.scale * q.b.scale / q.y_scale;
}

// The fused product (see the header), bounded as add_range bounds its sum (the bound first: a NaN
// takes it); a product beyond them saturates either way.
template <class T>
inline void product_range(const T* a, const T* b, size_t begin, size_t end, const AddRequantize& q, T* y) {
    const float low = std::numeric_limits<T>::min(), high = std::numeric_limits<T>::max();
    const float a_zero = q.a.zero, b_zero = q.b.zero, y_zero = q.y_zero, ratio = product_ratio(q);
    const float lowest = low - y_zero - 1.0f, highest = high - y_zero + 1.0f;
    for (size_t i = begin; i < end; ++i) {
        const float scaled = (float(a[i]) - a_zero) * (float(b[i]) - b_zero) * ratio;
        const float value = round_half_even(std::min(highest, std::max(lowest, scaled)) + y_zero);
        y[i] = static_cast<T>(static_cast<int32_t>(std::min(std::max(value, low), high)));
    }
}

// The sum in the f32 chain's arithmetic, or the product.
QX_INT8_LOOP void to_u8(const uint8_t* a, const uint8_t* b, size_t begin, size_t end, const AddRequantize& q,
                        uint8_t* y) {
    if (q.product)
        product_range(a, b, begin, end, q, y);
    else
        add_range(a, b, begin, end, q, y);
}

QX_INT8_LOOP void to_s8(const uint8_t* a, const uint8_t* b, size_t begin, size_t end, const AddRequantize& q,
                        int8_t* y) {
    if (q.product)
        product_range(reinterpret_cast<const int8_t*>(a), reinterpret_cast<const int8_t*>(b), begin, end, q, y);
    else
        add_range(a, b, begin, end, q, y);
}

// The fused form's constants: each input's scale in units of the result's, and the zero points
// folded into one term.
struct Ratios {
    float a, b, constant;
};

Ratios ratios_of(const AddRequantize& q) {
    const float a = q.a.scale / q.y_scale, b = q.b.scale / q.y_scale;
    return {a, b, q.y_zero - std::fma(a, q.a.zero, b * q.b.zero)};
}

// Two fused multiply-adds, b's first, then saturation and rounding half to even (saturating first
// keeps the rounding trick in range and changes no result: the bounds are whole numbers).
inline void ratio_range(const uint8_t* a, const uint8_t* b, size_t begin, size_t end, const Ratios& r, uint8_t* y) {
    // Locals: a store through a byte pointer may alias r, which would keep the loop scalar.
    const float ra = r.a, rb = r.b, constant = r.constant;
    for (size_t i = begin; i < end; ++i) {
        const float value = std::fma(float(a[i]), ra, std::fma(float(b[i]), rb, constant));
        // The bound first: a NaN takes it.
        y[i] = static_cast<uint8_t>(static_cast<int32_t>(round_half_even(std::min(std::max(0.0f, value), 255.0f))));
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
template <class T>
__attribute__((target("avx2"), always_inline)) inline __m256 floats(const T* p) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    return _mm256_cvtepi32_ps(std::is_signed_v<T> ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes));
}

// Eight at a time: the compiler keeps the loop above scalar. The conversion to int32 rounds half
// to even, as the processor rounds by default.
__attribute__((target("avx2,fma"))) void ratio_avx2(const uint8_t* a, const uint8_t* b, size_t begin, size_t end,
                                                    const Ratios& r, uint8_t* y) {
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

// The product eight at a time, three times as fast as the compiled loop. No FMA in the target: the
// product and the sum round apart.
template <class T>
__attribute__((target("avx2"))) void product_avx2(const T* a, const T* b, size_t begin, size_t end,
                                                  const AddRequantize& q, T* y) {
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
#endif

// Without FMA the library's fused multiply-add: exact, one element at a time.
void ratio_baseline(const uint8_t* a, const uint8_t* b, size_t begin, size_t end, const Ratios& r, uint8_t* y) {
    ratio_range(a, b, begin, end, r, y);
}

// Whether `q` adds in the fused form (see the header).
bool adds_by_ratios(const AddRequantize& q) {
    return !q.product && !q.y_signed && (!q.relu || q.y_zero == 0.0f);
}

}  // namespace

void add_requantize(const uint8_t* a, const uint8_t* b, size_t count, const AddRequantize& q, void* y) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (q.product && has_avx2_fma()) {
        parallel_for(count, grain_for(8), [&](size_t begin, size_t end) {
            if (q.y_signed)
                product_avx2(reinterpret_cast<const int8_t*>(a), reinterpret_cast<const int8_t*>(b), begin, end, q,
                             static_cast<int8_t*>(y));
            else
                product_avx2(a, b, begin, end, q, static_cast<uint8_t*>(y));
        });
        return;
    }
#endif
    if (adds_by_ratios(q)) {
        const Ratios r = ratios_of(q);
#if defined(__x86_64__) && defined(__GNUC__)
        const auto run = has_avx2_fma() ? ratio_avx2 : ratio_baseline;
#else
        const auto run = ratio_baseline;
#endif
        parallel_for(count, grain_for(8), [&](size_t begin, size_t end) {
            run(a, b, begin, end, r, static_cast<uint8_t*>(y));
        });
        return;
    }
    parallel_for(count, grain_for(8), [&](size_t begin, size_t end) {
        if (q.y_signed)
            to_s8(a, b, begin, end, q, static_cast<int8_t*>(y));
        else
            to_u8(a, b, begin, end, q, static_cast<uint8_t*>(y));
    });
}

}  // namespace qx::kernels::int8
