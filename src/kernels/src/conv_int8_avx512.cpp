// The int8 convolution's loops with AVX-512. The requantization computes the plain loop's values:
// the f32 product (no fused multiply-add), saturated, rounded half to even, the zero point added,
// limited. The depthwise row takes for each output position the kernel offsets that read data
// (the padding holds the zero point, which adds nothing), then 16 channels at a time their sums
// in one register over those offsets.

#include "conv_int8_avx512.hpp"

#if defined(__x86_64__)

// GCC 12 takes the undefined passthrough of the AVX-512 widenings for an uninitialised read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

namespace qx::kernels::int8 {

namespace {

// The results of channels [c, c + 16) (those in `mask`) from their sums, stored from `out`.
struct Requantizer {
    const ChannelRequantize& q;
    __m512 lowest, highest;
    __m512i zero, low, high;

    __attribute__((target("avx512f,avx512bw,avx512vl"))) explicit Requantizer(const ChannelRequantize& r)
        : q(r),
          lowest(_mm512_set1_ps(r.bounds.lowest)),
          highest(_mm512_set1_ps(r.bounds.highest)),
          zero(_mm512_set1_epi32(int32_t(r.bounds.zero))),
          low(_mm512_set1_epi32(int32_t(r.bounds.low))),
          high(_mm512_set1_epi32(int32_t(r.bounds.high))) {}

    __attribute__((target("avx512f,avx512bw,avx512vl"))) void store(__m512i sums, __mmask16 mask, size_t c,
                                                                    uint8_t* out) const {
        const __m512i total = _mm512_add_epi32(sums, _mm512_maskz_loadu_epi32(mask, q.add + c));
        __m512 v = _mm512_mul_ps(_mm512_cvtepi32_ps(total), _mm512_maskz_loadu_ps(mask, q.scale + c));
        v = _mm512_min_ps(_mm512_max_ps(v, lowest), highest);
        __m512i r = _mm512_cvt_roundps_epi32(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        r = _mm512_min_epi32(_mm512_max_epi32(_mm512_add_epi32(r, zero), low), high);
        _mm_mask_storeu_epi8(out + c, mask, _mm512_cvtepi32_epi8(r));
    }
};

inline __mmask16 channels_from(size_t c, size_t count) {
    return count - c >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (count - c)) - 1);
}

// [begin, end) of the kernel offsets along `axis` that read data for output position `o`: one
// run, since the position read grows with the offset.
void reading_offsets(const reference::ConvGeometry& g, size_t axis, size_t o, size_t& begin, size_t& end) {
    int64_t i;
    begin = 0;
    end = g.kernel[axis];
    while (begin < end && !g.source(axis, o, begin, i))
        ++begin;
    while (end > begin && !g.source(axis, o, end - 1, i))
        --end;
}

}  // namespace

__attribute__((target("avx512f,avx512bw,avx512vl"))) void requantize_avx512(const int32_t* sums, size_t sums_step,
                                                                             size_t rows, size_t count,
                                                                             const ChannelRequantize& q, void* y,
                                                                             size_t y_step) {
    const Requantizer requantizer(q);
    auto* out = static_cast<uint8_t*>(y);
    for (size_t r = 0; r < rows; ++r, sums += sums_step, out += y_step)
        for (size_t c = 0; c < count; c += 16) {
            const __mmask16 mask = channels_from(c, count);
            requantizer.store(_mm512_maskz_loadu_epi32(mask, sums + c), mask, c, out);
        }
}

__attribute__((target("avx512f,avx512bw,avx512vl"))) void depthwise_row_avx512(
    const uint8_t* plane, const reference::ConvGeometry& g, size_t oh, const int16_t* taps, int32_t x_zero,
    const ChannelRequantize& q, void* y) {
    const size_t C = g.groups, kw_n = g.kernel[2];
    const int64_t step = int64_t(g.dilation[2] * C);
    const __m512i zero_x = _mm512_set1_epi16(int16_t(x_zero));
    const Requantizer requantizer(q);
    size_t kh_begin, kh_end;
    reading_offsets(g, 1, oh, kh_begin, kh_end);
    auto* out = static_cast<uint8_t*>(y);
    // Positions [inner_begin, inner_end) read data at every offset along the row.
    const int64_t pad = g.pad_begin[2], stride = int64_t(g.stride[2]);
    const int64_t reach = int64_t((kw_n - 1) * g.dilation[2]), width = int64_t(g.in[2]);
    const size_t inner_begin = size_t((pad + stride - 1) / stride);
    const size_t inner_end = width - 1 - reach + pad < 0 ? 0 : size_t((width - 1 - reach + pad) / stride + 1);
    for (size_t ow = 0; ow < g.out[2]; ++ow, out += C) {
        size_t kw_begin = 0, kw_end = kw_n;
        if (ow < inner_begin || ow >= inner_end)
            reading_offsets(g, 2, ow, kw_begin, kw_end);
        if (kh_begin == kh_end)
            kw_end = kw_begin;
        int64_t h, w;
        g.source(1, oh, kh_begin, h);
        g.source(2, ow, kw_begin, w);
        // The first offset's bytes; each further kernel row is `row_step` on.
        const uint8_t* first = plane + (h * int64_t(g.in[2]) + w) * int64_t(C);
        const int64_t row_step = int64_t(g.dilation[1] * g.in[2] * C);
        // 32 channels a pass: the products in 16-bit lanes (|x - x_zero| x |tap| <= 255 x 128
        // fits), their two halves widened into 32-bit sums.
        for (size_t c = 0; c < C; c += 32) {
            const __mmask16 mask_low = channels_from(c, C), mask_high = c + 16 < C ? channels_from(c + 16, C) : 0;
            const __mmask32 mask = __mmask32(mask_low) | (__mmask32(mask_high) << 16);
            __m512i low = _mm512_setzero_si512(), high = _mm512_setzero_si512();
            const uint8_t* row = first + c;
            for (size_t kh = kh_begin; kh < kh_end; ++kh, row += row_step) {
                const int16_t* tap = taps + (kh * kw_n + kw_begin) * C + c;
                const uint8_t* x = row;
                for (size_t kw = kw_begin; kw < kw_end; ++kw, x += step, tap += C) {
                    const __m512i v = _mm512_sub_epi16(_mm512_cvtepu8_epi16(_mm256_maskz_loadu_epi8(mask, x)), zero_x);
                    const __m512i product = _mm512_mullo_epi16(v, _mm512_maskz_loadu_epi16(mask, tap));
                    low = _mm512_add_epi32(low, _mm512_cvtepi16_epi32(_mm512_castsi512_si256(product)));
                    high = _mm512_add_epi32(high, _mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(product, 1)));
                }
            }
            requantizer.store(low, mask_low, c, out);
            if (mask_high)
                requantizer.store(high, mask_high, c + 16, out);
        }
    }
}

}  // namespace qx::kernels::int8

#else

namespace qx::kernels::int8 {
void requantize_avx512(const int32_t*, size_t, size_t, size_t, const ChannelRequantize&, void*, size_t) {}
void depthwise_row_avx512(const uint8_t*, const reference::ConvGeometry&, size_t, const int16_t*, int32_t,
                          const ChannelRequantize&, void*) {}
}  // namespace qx::kernels::int8

#endif
