// The int8 depthwise convolution's row with AVX2: 16 channels a step, each position's sums in
// registers and requantized there (conv_int8.cpp's plain loop adds each kernel offset over the
// row's sums in memory, then requantizes them in a second pass). The bytes, widened to 16 bits and
// shifted by x_zero (|x - x_zero| <= 255), and the 16-bit taps (|tap| <= 128) of two kernel
// offsets are multiplied in pairs into 32 bits: the 16-bit unpacks interleave channels 0-3 and 8-11 in one
// vector of sums, 4-7 and 12-15 in the other, which the 32-to-16-bit pack puts back in order.
// The requantization computes the plain loop's values with the same f32 operations.

#include "conv_int8_loops.hpp"
#include "window_int8.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <vector>

#include "isa/simd_avx2.inl"
#include "isa/simd_begin.inl"
#include "requantize_int8_avx2.hpp"

namespace qx::kernels::int8::QX_ISA {

namespace {

constexpr size_t width = 16;  // channels a step

// A kernel offset that reads data at an output position: its input position's bytes and taps.
struct Offset {
    const uint8_t* x;
    const int16_t* taps;
};

// x - x_zero of 16 channels in 16-bit lanes.
__attribute__((always_inline)) inline __m256i shifted(const uint8_t* x, __m256i zero) {
    return _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x))), zero);
}

__attribute__((always_inline)) inline __m256i taps_of(const int16_t* taps) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(taps));
}

// Channels [c0, c0 + 16) of one output position over its offsets, requantized into y.
void position(const Offset* offsets, size_t count, size_t c0, __m256i zero, __m256i add_low, __m256i add_high,
              const Requantizer& requantizer, uint8_t* y) {
    __m256i low = add_low, high = add_high;
    size_t i = 0;
    for (; i + 2 <= count; i += 2) {
        const __m256i x0 = shifted(offsets[i].x + c0, zero), x1 = shifted(offsets[i + 1].x + c0, zero);
        const __m256i t0 = taps_of(offsets[i].taps + c0), t1 = taps_of(offsets[i + 1].taps + c0);
        low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_unpacklo_epi16(x0, x1), _mm256_unpacklo_epi16(t0, t1)));
        high = _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_unpackhi_epi16(x0, x1), _mm256_unpackhi_epi16(t0, t1)));
    }
    if (i < count) {
        const __m256i x0 = shifted(offsets[i].x + c0, zero), t0 = taps_of(offsets[i].taps + c0);
        const __m256i none = _mm256_setzero_si256();
        low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_unpacklo_epi16(x0, none), _mm256_unpacklo_epi16(t0, none)));
        high = _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_unpackhi_epi16(x0, none), _mm256_unpackhi_epi16(t0, none)));
    }
    requantizer.store(low, high, y + c0);
}

// The channels [first, channels) past the last whole step of a position (fewer than 16).
void tail_channels(const Offset* offsets, size_t count, size_t first, size_t channels, int16_t x_zero,
                   const ChannelRequantize& q, uint8_t* y) {
    int32_t sums[width] = {};
    for (size_t i = 0; i < count; ++i)
        for (size_t c = first; c < channels; ++c)
            sums[c - first] += (int32_t(offsets[i].x[c]) - x_zero) * offsets[i].taps[c];
    if (q.y_signed)
        requantize_channels(sums, channels - first, q.scale + first, q.add + first, q.bounds,
                            reinterpret_cast<int8_t*>(y + first));
    else
        requantize_channels(sums, channels - first, q.scale + first, q.add + first, q.bounds, y + first);
}

}  // namespace

void depthwise_row(const uint8_t* plane, const reference::ConvGeometry& g, size_t oh, const int16_t* taps,
                   int16_t x_zero, const ChannelRequantize& q, void* y) {
    const size_t C = g.groups, kh_n = g.kernel[1], kw_n = g.kernel[2], out_w = g.out[2], window = kh_n * kw_n;
    // The offsets that read data, window apart a position.
    thread_local std::vector<Offset> offsets;
    thread_local std::vector<size_t> counts;
    offsets.resize(out_w * window);
    counts.assign(out_w, 0);
    for (size_t kw = 0; kw < kw_n; ++kw) {
        size_t begin, end;
        int64_t first;
        if (!inside_run(g, 2, kw, out_w, begin, end, first))
            continue;
        for (size_t kh = 0; kh < kh_n; ++kh) {
            int64_t h;
            if (!g.source(1, oh, kh, h))
                continue;
            const uint8_t* x = plane + (size_t(h) * g.in[2] + size_t(first)) * C;
            for (size_t ow = begin; ow < end; ++ow, x += g.stride[2] * C)
                offsets[ow * window + counts[ow]++] = {x, taps + (kh * kw_n + kw) * C};
        }
    }
    const __m256i zero = _mm256_set1_epi16(x_zero);
    auto* out = static_cast<uint8_t*>(y);
    const size_t steps = C / width * width;
    for (size_t c0 = 0; c0 < steps; c0 += width) {
        const Requantizer requantizer(q, c0);
        const __m256i add_low = unpacked_order(q.add + c0, 0), add_high = unpacked_order(q.add + c0, 4);
        for (size_t ow = 0; ow < out_w; ++ow)
            position(&offsets[ow * window], counts[ow], c0, zero, add_low, add_high, requantizer, out + ow * C);
    }
    for (size_t ow = 0; ow < out_w && steps < C; ++ow)
        tail_channels(&offsets[ow * window], counts[ow], steps, C, x_zero, q, out + ow * C);
}

}  // namespace qx::kernels::int8::QX_ISA

#include "isa/simd_end.inl"

#else

namespace qx::kernels::int8::avx2 {
void depthwise_row(const uint8_t*, const reference::ConvGeometry&, size_t, const int16_t*, int16_t,
                   const ChannelRequantize&, void*) {}
}  // namespace qx::kernels::int8::avx2

#endif
