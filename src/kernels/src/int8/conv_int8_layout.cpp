// The layouts of the AVX512-VNNI depthwise row (conv_int8_avx512_vnni.cpp) that each convolution
// makes once: its taps, its channels' scales and added terms in the interleaved order, its scratch.

#include "conv_int8_loops.hpp"

namespace qx::kernels::int8 {

// Pairs need three kernel rows at stride 1 and dilation 1: two neighbouring output rows then read
// four consecutive input rows, exactly one group of four.
bool depthwise_row_pairs(const reference::ConvGeometry& g) {
    return g.kernel[1] == 3 && g.stride[1] == 1 && g.dilation[1] == 1;
}

std::vector<int8_t> pack_depthwise_taps(const int8_t* filters, const reference::ConvGeometry& g) {
    // Each of the 64 slots of a block holds four bytes per tap position, one per kernel row of its
    // group. These are the four bytes a VNNI dword multiplies.
    const size_t C = g.groups, kh_n = g.kernel[1], kw_n = g.kernel[2], row_groups = (kh_n + 3) / 4;
    const size_t slots = (C + 63) / 64 * 64, sets = depthwise_row_pairs(g) ? 2 : 1;
    const size_t set_bytes = row_groups * kw_n * 256;
    std::vector<int8_t> packed(slots / 64 * sets * set_bytes, 0);
    for (size_t p = 0; p < slots; ++p) {
        // Slot p takes channel interleaved_channel(p % 64) of its block. For example, slot 5 holds
        // channel 16 + 1 = 17. Slots past C stay zero.
        const size_t block = p / 64, c = block * 64 + interleaved_channel(p % 64);
        for (size_t set = 0; set < sets; ++set)
            for (size_t kh = 0; c < C && kh < kh_n; ++kh)
                for (size_t kw = 0; kw < kw_n; ++kw) {
                    // With three rows, set 1 writes kernel rows 1..3 and leaves row 0 zero, so the
                    // same four interleaved input rows serve output row oh + 1.
                    const size_t row = kh + set;  // the second set reads one input row lower
                    packed[(block * sets + set) * set_bytes + (row / 4 * kw_n + kw) * 256 + p % 64 * 4 + row % 4] =
                        filters[(c * kh_n + kh) * kw_n + kw];
                }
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
    // The result points into `scale` and `add`, so they must outlive it and not be reassigned.
    // Slots past the channels have scale 0.
    return {scale.data(), add.data(), q.bounds, q.y_signed, q.small_scales};
}

size_t depthwise_columns_bytes(const reference::ConvGeometry& g) {
    // The input columns, from the first padded one, that the row reads. For example, 4 outputs at
    // stride 2 with kernel 3 give 3*2 + 2 + 1 = 9. Each column takes 256 bytes per row group, the
    // wide vectors' four times 64.
    const size_t span = (g.out[2] - 1) * g.stride[2] + (g.kernel[2] - 1) * g.dilation[2] + 1;
    return span * ((g.kernel[1] + 3) / 4) * 256;
}

}  // namespace qx::kernels::int8
