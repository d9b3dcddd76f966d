#pragma once
// f32 data channels first quantized into bytes channels last, the entry of the int8 steps:
//     y[n][p][c] = QuantizeLinear(x[n][c][p]) = saturate(round half to even(x / scale) + zero)
// with a scalar scale and zero point, computed in f32 in the order the ONNX reader's arithmetic
// computes it (a division, the rounding, the zero point, the saturation), so the results equal
// that reading's bit for bit; a NaN gives the lowest byte. Positions split over the threads of
// the enclosing arena.

#include <cstddef>
#include <cstdint>

namespace qx::kernels::int8 {

struct Quantize {
    float scale = 1.0f;
    int32_t zero = 0;
    bool y_signed = false;  // s8 results, else u8
};

// x: batch x channels x positions; y: batch x positions x channels of u8 or s8 as q.y_signed says.
void quantize_channels_last(const float* x, size_t batch, size_t channels, size_t positions, const Quantize& q,
                            void* y);

}  // namespace qx::kernels::int8
