// The int8 convolution's loops with AVX-512. The requantization computes the plain loop's values:
// the f32 product (no fused multiply-add), saturated, rounded half to even, the zero point added,
// limited. The depthwise row sums four kernel rows of a channel in one VNNI step: the bytes of
// the row's input columns are first interleaved so that each channel's four rows sit side by side
// (each column once, however many output positions read it), the padding holding the zero point;
// with three kernel rows, stride 1, the four rows interleaved serve two output rows (a second set
// of taps one row lower), so each input row is interleaved about twice, not three times;
// the bytes are not shifted by it, the caller's added term takes x_zero times the taps' sum off.
// A block of 64 channels takes 512-bit vectors; the last block, of 32 channels or fewer, 256-bit
// ones (as many sums a cycle, half the work).

#include "conv_int8_loops.hpp"

#if defined(__x86_64__)

// GCC 12 takes the undefined passthrough of the AVX-512 widenings for an uninitialised read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <algorithm>

#include "isa/simd_avx512_vnni.inl"
#include "isa/simd_begin.inl"

namespace qx::kernels::int8::QX_ISA {

namespace {

// The types of a width and the operations the two widths below name alike (P: _mm512 or _mm256).
#define QX_SAME_NAMED(P, Integers, Floats, Bytes, Width)                                                      \
    using I = Integers;                                                                                       \
    using F = Floats;                                                                                         \
    using Mask = Bytes;                                                                                       \
    static constexpr size_t width = Width;                                                                    \
    /* The mask of channels [c, count) of the vector from c. */                                               \
    static Mask bytes_from(size_t c, size_t count) {                                                \
        return count - c >= width ? ~Mask(0) : Mask((uint64_t(1) << (count - c)) - 1);                        \
    }                                                                                                         \
    static I bytes(uint8_t b) { return P##_set1_epi8(char(b)); }                                  \
    static I words(int16_t w) { return P##_set1_epi16(w); }                                       \
    static F floats(float f) { return P##_set1_ps(f); }                                           \
    static F load_floats(const float* p) { return P##_loadu_ps(p); }                              \
    static I load(Mask m, const void* p) { return P##_maskz_loadu_epi8(m, p); }                   \
    static void store(Mask m, void* p, I v) { P##_mask_storeu_epi8(p, m, v); }                    \
    static I unpacklo8(I a, I b) { return P##_unpacklo_epi8(a, b); }                              \
    static I unpackhi8(I a, I b) { return P##_unpackhi_epi8(a, b); }                              \
    static I unpacklo16(I a, I b) { return P##_unpacklo_epi16(a, b); }                            \
    static I unpackhi16(I a, I b) { return P##_unpackhi_epi16(a, b); }                            \
    static I dpbusd(I acc, I a, I b) { return P##_dpbusd_epi32(acc, a, b); }                      \
    static F scaled(I sums, F scale) { return P##_mul_ps(P##_cvtepi32_ps(sums), scale); }         \
    static F min(F a, F b) { return P##_min_ps(a, b); }                                             \
    static I words(I a, I b, I zero) { return P##_adds_epi16(P##_packs_epi32(a, b), zero); }     \
    static I s8(I a, I b, I low) { return P##_max_epi8(P##_packs_epi16(a, b), low); }            \
    static I u8(I a, I b, I low) { return P##_max_epu8(P##_packus_epi16(a, b), low); }

// The vectors of the loops below: 512 bits (64 channels of bytes), or 256 for a block's last 32
// channels or fewer. The packs and unpacks work within 128-bit lanes, so that the lower half of
// each 512-bit vector holds what the 256-bit loop holds.
struct Wide {
    QX_SAME_NAMED(_mm512, __m512i, __m512, __mmask64, 64)
    static I load(const void* p) { return _mm512_loadu_si512(p); }
    static void store(void* p, I v) { _mm512_storeu_si512(p, v); }
    static I rounded(F v) {
        return _mm512_cvt_roundps_epi32(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    }
};

struct Half {
    QX_SAME_NAMED(_mm256, __m256i, __m256, __mmask32, 32)
    static I load(const void* p) { return _mm256_loadu_si256(static_cast<const I*>(p)); }
    static void store(void* p, I v) { _mm256_storeu_si256(static_cast<I*>(p), v); }
    // Rounded half to even: the rounding the environment keeps (the plain loop's too).
    static I rounded(F v) { return _mm256_cvtps_epi32(v); }
};

#undef QX_SAME_NAMED

// The results of a vector of channels from their sums (four vectors of a quarter each) and
// scales: limited to `highest` (unless every scale is small) and rounded, the values fit 16 bits
// or (below -2^31) convert to -2^31, which the saturating packs keep below every bound, so no
// lower limit is needed first;
// the zero point adds in 16 bits (saturating), the pack to bytes limits the results to the type,
// the maximum to the relu's bound.
// The packs (32 to 16, 16 to 8 bits) work within each 128-bit lane: lane l of the bytes holds
// lane l of each vector in turn.
template <class V>
struct Requantizer {
    typename V::F highest;
    typename V::I zero, low;
    bool y_signed, limit;

    explicit Requantizer(const ChannelRequantize& q)
        : highest(V::floats(q.bounds.highest)),
          zero(V::words(int16_t(q.bounds.zero))),
          low(V::bytes(uint8_t(int32_t(q.bounds.low)))),
          y_signed(q.y_signed),
          limit(!q.small_scales) {}

    // Vectors from `Live` on hold no channel: zeros, without the float steps.
    template <size_t Live = 4>
    typename V::I bytes(const typename V::I* sums, const typename V::F* scale) const {
        typename V::I rounded[4] = {};
        for (size_t j = 0; j < Live; ++j) {
            const auto scaled = V::scaled(sums[j], scale[j]);
            rounded[j] = V::rounded(limit ? V::min(scaled, highest) : scaled);
        }
        const auto low_words = V::words(rounded[0], rounded[1], zero);
        const auto high_words = V::words(rounded[2], rounded[3], zero);
        return y_signed ? V::s8(low_words, high_words, low) : V::u8(low_words, high_words, low);
    }
};

inline __mmask16 channels_from(size_t c, size_t count) {
    return c >= count ? __mmask16(0) : count - c >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << (count - c)) - 1);
}

// Channels [c, c + 64) of requantize's rows, of which `Live` vectors of 16 hold some.
template <size_t Live>
void requantize_chunk(const int32_t* sums, size_t sums_step, size_t rows, size_t c, size_t count,
                                const ChannelRequantize& q, uint8_t* out, size_t y_step) {
    const Requantizer<Wide> requantizer(q);
    // Byte 4 (4 l + j) + i of the packs is channel 16 j + 4 l + i: a transpose of 4 x 4 dwords.
    const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
    __mmask16 masks[Live];
    __m512 scale[Live];
    __m512i add[Live];
    for (size_t j = 0; j < Live; ++j) {
        masks[j] = channels_from(c + 16 * j, count);
        scale[j] = _mm512_maskz_loadu_ps(masks[j], q.scale + c + 16 * j);
        add[j] = _mm512_maskz_loadu_epi32(masks[j], q.add + c + 16 * j);
    }
    const __mmask64 mask = Wide::bytes_from(c, count);
    for (size_t r = 0; r < rows; ++r, sums += sums_step, out += y_step) {
        __m512i total[Live];
        for (size_t j = 0; j < Live; ++j)
            total[j] = _mm512_add_epi32(_mm512_maskz_loadu_epi32(masks[j], sums + 16 * j), add[j]);
        _mm512_mask_storeu_epi8(out, mask, _mm512_permutexvar_epi32(order, requantizer.bytes<Live>(total, scale)));
    }
}

}  // namespace

void requantize(const int32_t* sums, size_t sums_step, size_t rows, size_t count, const ChannelRequantize& q, void* y,
                size_t y_step) {
    auto* out = static_cast<uint8_t*>(y);
    for (size_t c = 0; c < count; c += 64) {
        switch (std::min<size_t>(4, (count - c + 15) / 16)) {
        case 1: requantize_chunk<1>(sums + c, sums_step, rows, c, count, q, out + c, y_step); break;
        case 2: requantize_chunk<2>(sums + c, sums_step, rows, c, count, q, out + c, y_step); break;
        case 3: requantize_chunk<3>(sums + c, sums_step, rows, c, count, q, out + c, y_step); break;
        default: requantize_chunk<4>(sums + c, sums_step, rows, c, count, q, out + c, y_step); break;
        }
    }
}

namespace {

// The columns of depthwise_channels' rows, from the first padded one: for each group of four
// input rows (from the first kernel row of output row `oh`), the four bytes of a channel's rows
// side by side (the product's four terms), in four vectors of a quarter of the channels each
// (vector j, lane l: channels 16 l + 4 j ... + 3).
template <class V>
void interleave_columns(const uint8_t* plane, const reference::ConvGeometry& g, size_t oh, size_t c0,
                                  uint8_t x_zero, uint8_t* columns) {
    const size_t C = g.groups, row_groups = (g.kernel[1] + 3) / 4;
    const size_t span = (g.out[2] - 1) * g.stride[2] + (g.kernel[2] - 1) * g.dilation[2] + 1;
    const auto mask = V::bytes_from(c0, C);
    const auto fill = V::bytes(x_zero);
    constexpr size_t W = V::width;
    for (size_t rg = 0; rg < row_groups; ++rg) {
        // A pair's fourth row, past the kernel, is the second output row's last one.
        const uint8_t* rows[4];
        for (size_t b = 0; b < 4; ++b) {
            int64_t h;
            const size_t kh = 4 * rg + b;
            const bool read = (kh < g.kernel[1] || depthwise_row_pairs(g)) && g.source(1, oh, kh, h);
            rows[b] = read ? plane + size_t(h) * g.in[2] * C + c0 : nullptr;
        }
        for (size_t s = 0; s < span; ++s) {
            const int64_t w = int64_t(s) - g.pad_begin[2];
            const bool inside = w >= 0 && w < int64_t(g.in[2]);
            typename V::I r[4];
            for (size_t b = 0; b < 4; ++b)
                r[b] = inside && rows[b] ? V::load(mask, rows[b] + size_t(w) * C) : fill;
            const auto low01 = V::unpacklo8(r[0], r[1]), high01 = V::unpackhi8(r[0], r[1]);
            const auto low23 = V::unpacklo8(r[2], r[3]), high23 = V::unpackhi8(r[2], r[3]);
            uint8_t* out = columns + (s * row_groups + rg) * 4 * W;
            V::store(out, V::unpacklo16(low01, low23));
            V::store(out + W, V::unpackhi16(low01, low23));
            V::store(out + 2 * W, V::unpacklo16(high01, high23));
            V::store(out + 3 * W, V::unpackhi16(high01, high23));
        }
    }
}

// Channels [c0, c0 + V::width) of an output row from the interleaved columns and a set of taps.
// The sums start from the added term; the packs of the requantization undo the interleaving.
// The taps, scales and added terms keep their 64 slots a vector: a half reads the lower half.
template <class V>
void sum_row(const uint8_t* columns, const reference::ConvGeometry& g, size_t c0, const int8_t* taps,
                       const ChannelRequantize& q, uint8_t* y) {
    const size_t C = g.groups, kw_n = g.kernel[2], row_groups = (g.kernel[1] + 3) / 4;
    constexpr size_t W = V::width;
    const auto mask = V::bytes_from(c0, C);
    const Requantizer<V> requantizer(q);
    typename V::F scale[4];
    for (size_t j = 0; j < 4; ++j)
        scale[j] = V::load_floats(q.scale + c0 + 16 * j);
    const int32_t* add = q.add + c0;
    uint8_t* out = y + c0;
    for (size_t ow = 0; ow < g.out[2]; ++ow, out += C) {
        typename V::I acc[4];
        for (size_t j = 0; j < 4; ++j)
            acc[j] = V::load(add + 16 * j);
        const uint8_t* first = columns + ow * g.stride[2] * row_groups * 4 * W;
        for (size_t rg = 0; rg < row_groups; ++rg)
            for (size_t kw = 0; kw < kw_n; ++kw) {
                const uint8_t* column = first + (kw * g.dilation[2] * row_groups + rg) * 4 * W;
                const int8_t* tap = taps + (rg * kw_n + kw) * 256;
                for (size_t j = 0; j < 4; ++j)
                    acc[j] = V::dpbusd(acc[j], V::load(column + W * j), V::load(tap + 64 * j));
            }
        V::store(mask, out, requantizer.bytes(acc, scale));
    }
}

template <class V>
void depthwise_channels(const uint8_t* plane, const reference::ConvGeometry& g, size_t oh, size_t rows,
                                  size_t c0, const int8_t* taps, uint8_t x_zero, const ChannelRequantize& q,
                                  uint8_t* columns, uint8_t* y) {
    interleave_columns<V>(plane, g, oh, c0, x_zero, columns);
    const size_t set_bytes = (g.kernel[1] + 3) / 4 * g.kernel[2] * 256;
    for (size_t r = 0; r < rows; ++r)
        sum_row<V>(columns, g, c0, taps + r * set_bytes, q, y + r * g.out[2] * g.groups);
}

}  // namespace

void depthwise_row(const uint8_t* plane, const reference::ConvGeometry& g, size_t oh, size_t rows, size_t block,
                   const int8_t* packed, uint8_t x_zero, const ChannelRequantize& q, uint8_t* columns, void* y) {
    const size_t c0 = block * 64, sets = depthwise_row_pairs(g) ? 2 : 1;
    const int8_t* taps = packed + block * sets * ((g.kernel[1] + 3) / 4 * g.kernel[2] * 256);
    if (g.groups - c0 > 32)
        depthwise_channels<Wide>(plane, g, oh, rows, c0, taps, x_zero, q, columns, static_cast<uint8_t*>(y));
    else
        depthwise_channels<Half>(plane, g, oh, rows, c0, taps, x_zero, q, columns, static_cast<uint8_t*>(y));
}

}  // namespace qx::kernels::int8::QX_ISA

#include "isa/simd_end.inl"

#else

namespace qx::kernels::int8::avx512_vnni {
void requantize(const int32_t*, size_t, size_t, size_t, const ChannelRequantize&, void*, size_t) {}
void depthwise_row(const uint8_t*, const reference::ConvGeometry&, size_t, size_t, size_t, const int8_t*, uint8_t,
                   const ChannelRequantize&, uint8_t*, void*) {}
}  // namespace qx::kernels::int8::avx512_vnni

#endif
