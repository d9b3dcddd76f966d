#pragma once
// The requantization of 16 channels' sums in AVX2 registers, shared by the AVX2 units that keep
// their sums in registers (the depthwise row, the product's tile): included inside the unit's
// target region (after isa/simd_begin.inl), so that it compiles for the unit's set.

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "conv_int8_loops.hpp"

namespace qx::kernels::int8::QX_ISA {

namespace {

// Eight values of a vector of 16 channels' lanes: channels 0-3 and 8-11 (`first` 0) or 4-7 and
// 12-15 (`first` 4), the order of the unpacked pairs.
__m256i unpacked_order(const int32_t* values, size_t first) {
    return _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(values + first)),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + first + 8)));
}

__m256 unpacked_order(const float* values, size_t first) {
    return _mm256_setr_m128(_mm_loadu_ps(values + first), _mm_loadu_ps(values + first + 8));
}

// The requantization of 16 channels' sums (in the unpacked order) to 16 bytes in order.
struct Requantizer {
    __m256 scale_low, scale_high, lowest, highest, shift, zero, low, high;
    bool y_signed;

    Requantizer(const ChannelRequantize& q, size_t c0)
        : scale_low(unpacked_order(q.scale + c0, 0)),
          scale_high(unpacked_order(q.scale + c0, 4)),
          lowest(_mm256_set1_ps(q.bounds.lowest)),
          highest(_mm256_set1_ps(q.bounds.highest)),
          shift(_mm256_set1_ps(12582912.0f)),
          zero(_mm256_set1_ps(q.bounds.zero)),
          low(_mm256_set1_ps(q.bounds.low)),
          high(_mm256_set1_ps(q.bounds.high)),
          y_signed(q.y_signed) {}

    // round_int8.hpp's rounding, then the zero point and the limits, as requantize_channels.
    __m256i values(__m256i sums, __m256 scale) const {
        const __m256 v = _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(sums), scale), lowest), highest);
        const __m256 rounded = _mm256_sub_ps(_mm256_add_ps(v, shift), shift);
        return _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_add_ps(rounded, zero), low), high));
    }

    void store(__m256i sums_low, __m256i sums_high, uint8_t* y) const {
        const __m256i words = _mm256_packs_epi32(values(sums_low, scale_low), values(sums_high, scale_high));
        const __m256i bytes = y_signed ? _mm256_packs_epi16(words, words) : _mm256_packus_epi16(words, words);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y),
                         _mm256_castsi256_si128(_mm256_permute4x64_epi64(bytes, _MM_SHUFFLE(3, 1, 2, 0))));
    }
};

}  // namespace

}  // namespace qx::kernels::int8::QX_ISA
