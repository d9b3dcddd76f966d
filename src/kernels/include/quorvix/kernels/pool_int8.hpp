#pragma once
// Max pooling of quantized u8 data channels last (batch, two spatial axes, channels: the
// geometry's first axis of length 1, in_channels the channels, groups 1), requantized:
//     y = QuantizeLinear(MaxPool(DequantizeLinear(x)))
// Dequantization by a positive scale keeps the order of the bytes, so the maximum is taken over
// the bytes and only it is requantized, by a table of the 256 byte values computed in f32 in the
// order the ONNX reader's arithmetic computes it: the results equal that reading's bit for bit.
// Every window must read at least one data position (padding takes no part). Output positions
// split over the threads of the enclosing arena.

#include <array>
#include <cstdint>

#include "quorvix/kernels/add_int8.hpp"
#include "quorvix/reference/convolution.hpp"

namespace qx::kernels::int8 {

// The result byte for each byte value of the data, an s8 result in its two's complement.
using ByteTable = std::array<uint8_t, 256>;

// Q(DQ(v)) for v in 0..255: x's scale and zero point, then the result's.
ByteTable requantize_table(const Dequantize& x, float y_scale, int32_t y_zero, bool y_signed);

// y: batch x out spatial x channels, the table's bytes.
void max_pool(const uint8_t* x, const reference::ConvGeometry& g, const ByteTable& table, void* y);

}  // namespace qx::kernels::int8
