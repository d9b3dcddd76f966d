#pragma once
// The array forms of math.hpp's float functions, softmax rows and normalization's float rows per
// instruction set (math_*.cpp, softmax_*.cpp, normalization_*.cpp); math.cpp and normalization.cpp
// choose one.

#include <cstddef>
#include <cstdint>

#include "quorvix/kernels/math.hpp"

namespace qx::kernels {

// The sums of a row's values minus a shift and of their squares.
struct RowSums {
    double sum = 0, squares = 0;
};

namespace avx2 {
void map_f32(FloatFunction function, const float* x, float* y, size_t n, float beta);
void softmax_row_f32(const float* x, float* y, size_t n, bool log);
void scaled_softmax_row_f32(float* x, size_t n, float scale, const float* bias, const uint8_t* allowed);
RowSums row_sums_f32(const float* x, size_t n, float shift);
void affine_row_f32(const float* in, float* out, size_t n, float shift, float offset, float scale, const float* gamma,
                    const float* beta, size_t period);
}

namespace avx512 {
void map_f32(FloatFunction function, const float* x, float* y, size_t n, float beta);
void softmax_row_f32(const float* x, float* y, size_t n, bool log);
void scaled_softmax_row_f32(float* x, size_t n, float scale, const float* bias, const uint8_t* allowed);
RowSums row_sums_f32(const float* x, size_t n, float shift);
void affine_row_f32(const float* in, float* out, size_t n, float shift, float offset, float scale, const float* gamma,
                    const float* beta, size_t period);
}

}  // namespace qx::kernels
