#pragma once
// The array forms of math.hpp's float functions and softmax rows per instruction set (math_*.cpp,
// softmax_*.cpp); math.cpp chooses one.

#include <cstddef>

#include "quorvix/kernels/math.hpp"

namespace qx::kernels {

namespace avx2 {
void map_f32(FloatFunction function, const float* x, float* y, size_t n, float beta);
void softmax_row_f32(const float* x, float* y, size_t n, bool log);
}

namespace avx512 {
void map_f32(FloatFunction function, const float* x, float* y, size_t n, float beta);
void softmax_row_f32(const float* x, float* y, size_t n, bool log);
}

}  // namespace qx::kernels
