#pragma once
// The sum of two quantized u8 tensors of one shape, quantized again:
//     y = QuantizeLinear(relu?(DequantizeLinear(a) + DequantizeLinear(b)))
// with scalar scales and zero points, in one of two roundings, each equal bit for bit to what
// onnxruntime computes for the same model:
// - u8 results (with a relu only where the zero point is 0, the relu then being the saturation):
//   the fused quantized add (QLinearAdd, and the form runtimes fuse this chain into) in f32,
//       y = saturate(round(fma(a, ra, fma(b, rb, zy - fma(ra, za, rb * zb)))))
//   with ra = a's scale / y's scale, rb likewise, rounded half to even;
// - else the ONNX reader's arithmetic ((float(a) - zero) * scale for each, their sum, the relu,
//   divided by y's scale, rounded half to even, plus y's zero point, saturated), which is what
//   runs where the types or the relu keep the chain from fusing.
// The two differ in the last bit of f32 values, so near-ties round apart.
//
// With `product` set, the product instead, of u8 or s8 inputs and result of one type, without a
// relu: the fused quantized multiply (QLinearMul, and the form runtimes fuse such a chain into),
//     y = saturate(round((a - za) * (b - zb) * r + zy)),   r = a's scale * b's scale / y's scale,
// each operation in f32 (the difference product is exact) and none fused, rounded half to even.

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
    bool product = false;  // a * b, not a + b
};

// a, b: u8, or for a product s8 where the result is. y: count values of u8 or s8 as q.y_signed says.
// Splits over the enclosing arena's threads.
void add_requantize(const uint8_t* a, const uint8_t* b, size_t count, const AddRequantize& q, void* y);

}  // namespace qx::kernels::int8
