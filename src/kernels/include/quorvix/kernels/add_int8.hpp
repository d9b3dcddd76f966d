#pragma once
// The sum of two quantized u8 tensors of one shape, quantized again:
//     y = QuantizeLinear(relu?(DequantizeLinear(a) + DequantizeLinear(b)))
// with scalar scales and zero points, computed in f32 in the order the ONNX reader's arithmetic
// computes it ((float(a) - zero) * scale for each, their sum, divided by y's scale, rounded half
// to even, plus y's zero point, saturated), so the results equal that reading's bit for bit.

#include <cstddef>
#include <cstdint>

namespace qx::kernels::int8 {

struct Dequantize {
    float scale = 1.0f;
    float zero = 0.0f;
};

struct AddRequantize {
    Dequantize a, b;
    float y_scale = 1.0f;
    float y_zero = 0.0f;
    bool y_signed = false;  // s8 results, else u8
    bool relu = false;
};

// y: count values of u8 or s8 as q.y_signed says. Splits over the enclosing arena's threads.
void add_requantize(const uint8_t* a, const uint8_t* b, size_t count, const AddRequantize& q, void* y);

}  // namespace qx::kernels::int8
