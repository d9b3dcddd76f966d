#pragma once
// The array forms of math.hpp's float functions and softmax rows per instruction set (math_*.cpp,
// softmax_*.cpp); math.cpp chooses one.

#include <cstddef>
#include <cstdint>

#include "quorvix/kernels/math.hpp"

namespace qx::kernels {

namespace avx2 {
void map_f32(FloatFunction function, const float* x, float* y, size_t n, float beta);
void softmax_row_f32(const float* x, float* y, size_t n, bool log);
void scaled_softmax_row_f32(float* x, size_t n, float scale, const float* bias, const uint8_t* allowed);
}

namespace avx512 {
void map_f32(FloatFunction function, const float* x, float* y, size_t n, float beta);
void softmax_row_f32(const float* x, float* y, size_t n, bool log);
void scaled_softmax_row_f32(float* x, size_t n, float scale, const float* bias, const uint8_t* allowed);
}

}  // namespace qx::kernels
