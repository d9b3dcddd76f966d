#pragma once
// The int8 convolution: u8 data channels last (batch, two spatial axes, channels: the geometry's
// first axis of length 1) against s8 filters prepared once, sums exact in 32 bits, each result
// requantized to u8 or s8 as QuantizeLinear would round it, channels last too, so that one int8
// step reads the bytes the one before wrote without turning them.
//
// A group of several input channels gathers its windows (im2col, the padding holding the data's
// zero point, so it reads as a real zero) onto the int8 product by tiles of output positions, a
// 1x1 window of unit strides reads the data in place; a depthwise convolution (one input and one
// output channel a group) sums its taps over the channels of each position, vectors across
// channels. Filters are symmetric (zero point 0), as quantizers write per-channel weights. Tiles
// of output positions and blocks of output channels split over the threads of the enclosing arena.

#include <cstdint>
#include <vector>

#include "quorvix/kernels/gemm_int8.hpp"
#include "quorvix/reference/convolution.hpp"

namespace qx::kernels::int8 {

// sum over the window of (x - x_zero) * w, plus bias, times scale, rounded half to even, plus
// y_zero, limited to the result type's range (from y_zero up with relu).
struct Requantize {
    std::vector<float> scale;     // per output channel (all groups), or one for all
    std::vector<int32_t> bias;    // per output channel in the units of the sums, or empty
    int32_t x_zero = 0;
    int32_t y_zero = 0;
    bool y_signed = false;        // s8 results, else u8
    bool relu = false;
};

class PreparedConv {
public:
    // filters: groups * out_channels rows of in_channels * kernel_size() values.
    PreparedConv(const int8_t* filters, const reference::ConvGeometry& geometry);

    // x: batch x in spatial x (groups * in_channels); y: batch x out spatial x (groups *
    // out_channels), of u8 or s8 as q.y_signed says.
    void run(const uint8_t* x, void* y, const Requantize& q) const;

    const reference::ConvGeometry& geometry() const { return m_geometry; }

    // Writes the filters back as the constructor read them, bit for bit, from the form kept.
    void unpack(int8_t* filters) const;

private:
    bool depthwise() const;
    void run_depthwise(const uint8_t* x, void* y, const Requantize& q) const;

    reference::ConvGeometry m_geometry;
    std::vector<PreparedB> m_groups;  // per group: window values x output channels
    std::vector<int16_t> m_taps;      // depthwise: the filters by kernel offset, then channel
    std::vector<int8_t> m_packed;     // depthwise: the filters as the AVX512-VNNI row reads them
    std::vector<int32_t> m_tap_sums;  // depthwise: each channel's sum of taps
};

}  // namespace qx::kernels::int8
