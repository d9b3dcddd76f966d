// The int8 convolution's loops with AVX-512. The requantization computes the plain loop's values:
// the f32 product (no fused multiply-add), saturated, rounded half to even, the zero point added,
// limited. The depthwise row sums four kernel rows of a channel in one VNNI step: the bytes of
// the row's input columns are first interleaved so that each channel's four rows sit side by side
// (each column once, however many output positions read it), the padding holding the zero point;
// the bytes are not shifted by it, the caller's added term takes x_zero times the taps' sum off.

#include "conv_int8_avx512.hpp"

namespace qx::kernels::int8 {

std::vector<int8_t> pack_depthwise_taps(const int8_t* filters, const reference::ConvGeometry& g) {
    const size_t C = g.groups, kh_n = g.kernel[1], kw_n = g.kernel[2], row_groups = (kh_n + 3) / 4;
    const size_t slots = (C + 63) / 64 * 64;
    std::vector<int8_t> packed(slots * row_groups * kw_n * 4, 0);
    for (size_t p = 0; p < slots; ++p) {
        const size_t block = p / 64, c = block * 64 + interleaved_channel(p % 64);
        for (size_t kh = 0; c < C && kh < kh_n; ++kh)
            for (size_t kw = 0; kw < kw_n; ++kw)
                packed[((block * row_groups + kh / 4) * kw_n + kw) * 256 + p % 64 * 4 + kh % 4] =
                    filters[(c * kh_n + kh) * kw_n + kw];
    }
    return packed;
}

ChannelRequantize interleave_channels(const ChannelRequantize& q, size_t channels, std::vector<float>& scale,
                                      std::vector<int32_t>& add) {
    const size_t slots = (channels + 63) / 64 * 64;
    scale.assign(slots, 0.0f);
    add.assign(slots, 0);
    for (size_t p = 0; p < slots; ++p) {
        const size_t c = p / 64 * 64 + interleaved_channel(p % 64);
        if (c < channels) {
            scale[p] = q.scale[c];
            add[p] = q.add[c];
        }
    }
    return {scale.data(), add.data(), q.bounds, q.y_signed};
}

size_t depthwise_columns_bytes(const reference::ConvGeometry& g) {
    const size_t span = (g.out[2] - 1) * g.stride[2] + (g.kernel[2] - 1) * g.dilation[2] + 1;
    return span * ((g.kernel[1] + 3) / 4) * 256;
}

}  // namespace qx::kernels::int8

#if defined(__x86_64__)

// GCC 12 takes the undefined passthrough of the AVX-512 widenings for an uninitialised read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

namespace qx::kernels::int8 {

namespace {

// The results of 64 channels from their sums (four vectors of 16) and scales: rounded within
// [lowest, highest], the values fit 16 bits and the zero point adds exactly; the saturating pack
// to bytes limits them to the type, the maximum to the relu's bound. The packs (32 to 16, 16 to 8
// bits) work within each 128-bit lane: lane l of the bytes holds lane l of each vector in turn.
struct Requantizer {
    __m512 lowest, highest;
    __m512i zero, low;
    bool y_signed;

    __attribute__((target("avx512f,avx512bw,avx512vl"))) explicit Requantizer(const ChannelRequantize& q)
        : lowest(_mm512_set1_ps(q.bounds.lowest)),
          highest(_mm512_set1_ps(q.bounds.highest)),
          zero(_mm512_set1_epi16(int16_t(q.bounds.zero))),
          low(_mm512_set1_epi8(char(uint8_t(int32_t(q.bounds.low))))),
          y_signed(q.y_signed) {}

    __attribute__((target("avx512f,avx512bw,avx512vl"))) __m512i bytes(const __m512i* sums,
                                                                       const __m512* scale) const {
        __m512i rounded[4];
        for (size_t j = 0; j < 4; ++j) {
            __m512 v = _mm512_mul_ps(_mm512_cvtepi32_ps(sums[j]), scale[j]);
            v = _mm512_min_ps(_mm512_max_ps(v, lowest), highest);
            rounded[j] = _mm512_cvt_roundps_epi32(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
        }
        const __m512i low_words = _mm512_adds_epi16(_mm512_packs_epi32(rounded[0], rounded[1]), zero);
        const __m512i high_words = _mm512_adds_epi16(_mm512_packs_epi32(rounded[2], rounded[3]), zero);
        return y_signed ? _mm512_max_epi8(_mm512_packs_epi16(low_words, high_words), low)
                        : _mm512_max_epu8(_mm512_packus_epi16(low_words, high_words), low);
    }
};

inline __mmask16 channels_from(size_t c, size_t count) {
    return c >= count ? __mmask16(0) : count - c >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (count - c)) - 1);
}

inline __mmask64 bytes_from(size_t c, size_t count) {
    return count - c >= 64 ? ~__mmask64(0) : (__mmask64(1) << (count - c)) - 1;
}

}  // namespace

__attribute__((target("avx512f,avx512bw,avx512vl"))) void requantize_avx512(const int32_t* sums, size_t sums_step,
                                                                             size_t rows, size_t count,
                                                                             const ChannelRequantize& q, void* y,
                                                                             size_t y_step) {
    const Requantizer requantizer(q);
    // Byte 4 (4 l + j) + i of the packs is channel 16 j + 4 l + i: a transpose of 4 x 4 dwords.
    const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    for (size_t c = 0; c < count; c += 64) {
        __mmask16 masks[4];
        __m512 scale[4];
        __m512i add[4];
        for (size_t j = 0; j < 4; ++j) {
            masks[j] = channels_from(c + 16 * j, count);
            scale[j] = _mm512_maskz_loadu_ps(masks[j], q.scale + c + 16 * j);
            add[j] = _mm512_maskz_loadu_epi32(masks[j], q.add + c + 16 * j);
        }
        const __mmask64 mask = bytes_from(c, count);
        auto* out = static_cast<uint8_t*>(y) + c;
        const int32_t* row = sums + c;
        for (size_t r = 0; r < rows; ++r, row += sums_step, out += y_step) {
            __m512i total[4];
            for (size_t j = 0; j < 4; ++j)
                total[j] = _mm512_add_epi32(_mm512_maskz_loadu_epi32(masks[j], row + 16 * j), add[j]);
            _mm512_mask_storeu_epi8(out, mask, _mm512_permutexvar_epi32(order, requantizer.bytes(total, scale)));
        }
    }
}

__attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni"))) void depthwise_row_vnni(
    const uint8_t* plane, const reference::ConvGeometry& g, size_t oh, size_t block, const int8_t* packed,
    uint8_t x_zero, const ChannelRequantize& q, uint8_t* columns, void* y) {
    const size_t C = g.groups, c0 = block * 64, kh_n = g.kernel[1], kw_n = g.kernel[2];
    const size_t row_groups = (kh_n + 3) / 4, out_w = g.out[2];
    const size_t span = (out_w - 1) * g.stride[2] + (kw_n - 1) * g.dilation[2] + 1;
    const __mmask64 mask = bytes_from(c0, C);
    const __m512i fill = _mm512_set1_epi8(char(x_zero));
    // The columns the row reads, from the first padded one: for each group of four kernel rows,
    // the four bytes of a channel's rows side by side (the product's four terms), in four vectors
    // of 16 channels each (vector j, lane l: channels 16 l + 4 j ... + 3).
    for (size_t rg = 0; rg < row_groups; ++rg) {
        const uint8_t* rows[4];
        for (size_t b = 0; b < 4; ++b) {
            int64_t h;
            const size_t kh = 4 * rg + b;
            rows[b] = kh < kh_n && g.source(1, oh, kh, h) ? plane + size_t(h) * g.in[2] * C + c0 : nullptr;
        }
        for (size_t s = 0; s < span; ++s) {
            const int64_t w = int64_t(s) - g.pad_begin[2];
            const bool inside = w >= 0 && w < int64_t(g.in[2]);
            __m512i r[4];
            for (size_t b = 0; b < 4; ++b)
                r[b] = inside && rows[b] ? _mm512_maskz_loadu_epi8(mask, rows[b] + size_t(w) * C) : fill;
            const __m512i low01 = _mm512_unpacklo_epi8(r[0], r[1]), high01 = _mm512_unpackhi_epi8(r[0], r[1]);
            const __m512i low23 = _mm512_unpacklo_epi8(r[2], r[3]), high23 = _mm512_unpackhi_epi8(r[2], r[3]);
            auto* out = reinterpret_cast<__m512i*>(columns + (s * row_groups + rg) * 256);
            _mm512_storeu_si512(out, _mm512_unpacklo_epi16(low01, low23));
            _mm512_storeu_si512(out + 1, _mm512_unpackhi_epi16(low01, low23));
            _mm512_storeu_si512(out + 2, _mm512_unpacklo_epi16(high01, high23));
            _mm512_storeu_si512(out + 3, _mm512_unpackhi_epi16(high01, high23));
        }
    }
    // The sums start from the added term; the packs of the requantization undo the interleaving.
    const Requantizer requantizer(q);
    __m512 scale[4];
    for (size_t j = 0; j < 4; ++j)
        scale[j] = _mm512_loadu_ps(q.scale + c0 + 16 * j);
    const int32_t* add = q.add + c0;
    const int8_t* taps = packed + block * row_groups * kw_n * 256;
    auto* out = static_cast<uint8_t*>(y) + c0;
    for (size_t ow = 0; ow < out_w; ++ow, out += C) {
        __m512i acc[4];
        for (size_t j = 0; j < 4; ++j)
            acc[j] = _mm512_loadu_si512(add + 16 * j);
        const uint8_t* first = columns + ow * g.stride[2] * row_groups * 256;
        for (size_t rg = 0; rg < row_groups; ++rg)
            for (size_t kw = 0; kw < kw_n; ++kw) {
                const uint8_t* column = first + (kw * g.dilation[2] * row_groups + rg) * 256;
                const int8_t* tap = taps + (rg * kw_n + kw) * 256;
                for (size_t j = 0; j < 4; ++j)
                    acc[j] = _mm512_dpbusd_epi32(acc[j], _mm512_loadu_si512(column + 64 * j),
                                                 _mm512_loadu_si512(tap + 64 * j));
            }
        _mm512_mask_storeu_epi8(out, mask, requantizer.bytes(acc, scale));
    }
}

}  // namespace qx::kernels::int8

#else

namespace qx::kernels::int8 {
void requantize_avx512(const int32_t*, size_t, size_t, size_t, const ChannelRequantize&, void*, size_t) {}
void depthwise_row_vnni(const uint8_t*, const reference::ConvGeometry&, size_t, size_t, const int8_t*, uint8_t,
                        const ChannelRequantize&, uint8_t*, void*) {}
}  // namespace qx::kernels::int8

#endif
