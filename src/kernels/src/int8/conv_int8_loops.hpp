#pragma once
// The requantization's constants shared by the int8 convolution's loops, and its loops per
// instruction set, each in its set's unit (conv_int8_<set>.cpp) and namespace: with AVX2 the
// depthwise row, its sums in registers and requantized there; with AVX512-VNNI
// (conv_int8.cpp picks them where the product's path is AVX512-VNNI or wider): the
// requantization of a position's sums, 16 channels a vector, and the depthwise row (VNNI sums of
// four kernel rows at a time), whose position's sums stay in registers and are requantized there;
// the depthwise row's layouts are made once a convolution (conv_int8_layout.cpp).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvix/kernels/gemm_int8.hpp"
#include "quorvix/reference/convolution.hpp"
#include "round_int8.hpp"

namespace qx::kernels::int8 {

// The range of results and the rounding bounds shared by every channel of a step.
struct Bounds {
    float lowest, highest;  // beyond these every result saturates; within them the rounding trick holds
    float zero, low, high;
};

// y[c] = saturate(round(float(sums[c] + add[c]) * scale[c]) + zero) per channel.
struct ChannelRequantize {
    const float* scale;
    const int32_t* add;
    Bounds bounds;
    bool y_signed;
    // Every scale below 1/2 in magnitude: a scaled sum of 32 bits stays within 2^30, which the
    // conversion to integers holds, so the vector loops need no upper limit before it.
    bool small_scales;
};

// y[c] = saturate(round(float(sums[c] + add[c]) * scale[c]) + zero) for the channels of one position.
template <class T>
inline void requantize_channels(const int32_t* sums, size_t count, const float* scale, const int32_t* add,
                                const Bounds& b, T* y) {
    // Locals: a store through a byte pointer may alias the bounds, which would keep the loop scalar.
    const float lowest = b.lowest, highest = b.highest, zero = b.zero, low = b.low, high = b.high;
    for (size_t c = 0; c < count; ++c) {
        const float v = std::min(std::max(float(sums[c] + add[c]) * scale[c], lowest), highest);
        y[c] = static_cast<T>(static_cast<int32_t>(std::min(std::max(round_half_even(v) + zero, low), high)));
    }
}

// The channel (of its block of 64) whose sum depthwise_row keeps at slot p of its four
// vectors of sums: vector p / 16, lane p / 4 % 4, element p % 4 holds channel 16 lane + 4 vector +
// element, as interleaving the bytes of four kernel rows leaves them.
inline size_t interleaved_channel(size_t p) {
    return p % 16 / 4 * 16 + p / 16 * 4 + p % 4;
}

// Whether depthwise_row computes output rows in pairs: three kernel rows at stride 1, whose two
// rows read four input rows.
bool depthwise_row_pairs(const reference::ConvGeometry& g);

// Depthwise filters (channels x kernel rows x kernel columns) laid out for depthwise_row:
// per block of 64 channels (and, for pairs, per output row of the pair: the second's taps one
// row lower), group of four kernel rows and kernel column, 64 slots of four rows' taps (zeros
// past the kernel's rows and the channels).
std::vector<int8_t> pack_depthwise_taps(const int8_t* filters, const reference::ConvGeometry& g);

// q's scales and added terms of `channels` channels in the slots of depthwise_row (whole
// blocks of 64, zeros past the channels), held by `scale` and `add`.
ChannelRequantize interleave_channels(const ChannelRequantize& q, size_t channels, std::vector<float>& scale,
                                      std::vector<int32_t>& add);

// The bytes of depthwise_row's scratch for the interleaved columns of a row.
size_t depthwise_columns_bytes(const reference::ConvGeometry& g);

// Callable only where the processor has AVX2.
namespace avx2 {

// Output row oh of a depthwise convolution (g.groups channels, channels last) of the image at
// `plane`, from the taps laid out kernel offset by offset (g.groups each), requantized by q
// (whose added term holds the bias only: the bytes are shifted by x_zero) into the row from `y`.
void depthwise_row(const uint8_t* plane, const reference::ConvGeometry& g, size_t oh, const int16_t* taps,
                   int16_t x_zero, const ChannelRequantize& q, void* y);

// The product of gemm_int8.hpp over rows [0, M) and columns [col_begin, col_end), requantized by q
// in the tile's registers (q's first channel is column col_begin) into y[i * y_step + j - col_begin]:
// the bytes the product followed by requantize_channels gives, without the 32-bit sums in memory.
void gemm_requantized(const uint8_t* a, size_t lda, size_t M, const PreparedB& b, size_t col_begin, size_t col_end,
                      const ChannelRequantize& q, void* y, size_t y_step);

}  // namespace avx2

// Callable only where the processor has AVX512-VNNI (and F, BW, VL).
namespace avx512_vnni {

// y[r * y_step + c] for channels c < count of `rows` positions from sums[r * sums_step + c], the
// same values as the plain loop.
void requantize(const int32_t* sums, size_t sums_step, size_t rows, size_t count, const ChannelRequantize& q, void* y,
                size_t y_step);

// Channels [64 block, 64 block + 64) of output rows [oh, oh + rows) (rows 2 only for pairs) of a
// depthwise convolution (g.groups channels, channels last) of the image at `plane`, with the packed
// taps and q interleaved: the sums of the unshifted bytes (x_zero in the padding), so q's added
// term must hold -x_zero times each channel's sum of taps. The row's bytes are written from `y`.
void depthwise_row(const uint8_t* plane, const reference::ConvGeometry& g, size_t oh, size_t rows, size_t block,
                   const int8_t* packed, uint8_t x_zero, const ChannelRequantize& q, uint8_t* columns, void* y);

}  // namespace avx512_vnni

}  // namespace qx::kernels::int8
