#pragma once
// The requantization's constants shared by the int8 convolution's loops, and its loops with
// AVX-512 (conv_int8.cpp picks them where the product's path is AVX512-VNNI or wider): the
// requantization of a position's sums, 16 channels a vector, and the depthwise row, whose
// position's sums stay in registers over its kernel offsets and are requantized there.

#include <cstddef>
#include <cstdint>

#include "quorvix/reference/convolution.hpp"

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
};

// y[r * y_step + c] for channels c < count of `rows` positions from sums[r * sums_step + c], the
// same values as the plain loop.
void requantize_avx512(const int32_t* sums, size_t sums_step, size_t rows, size_t count, const ChannelRequantize& q,
                       void* y, size_t y_step);

// Output row `oh` of a depthwise convolution (g.groups channels, channels last) of the image at
// `plane`: taps[k * channels + c] the filter of channel c at kernel offset k; the row's bytes
// written from `y`. Callable only where the processor has AVX-512 (F, BW, VL).
void depthwise_row_avx512(const uint8_t* plane, const reference::ConvGeometry& g, size_t oh, const int16_t* taps,
                          int32_t x_zero, const ChannelRequantize& q, void* y);

}  // namespace qx::kernels::int8
