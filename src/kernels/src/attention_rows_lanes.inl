// attention.hpp's loops for one instruction set, in the unit that names the set first
// (isa/simd_avx2.inl, isa/simd_avx512.inl; isa/simd_baseline.inl in attention_rows.cpp).

#include <cstddef>
#include <cstring>

#include "attention_rows.hpp"

#include "isa/simd_vector.inl"

namespace qx::kernels::QX_ISA {

namespace {
#include "attention_rows_loops.inl"
}  // namespace

void few_row_scores_f32(const float* q, size_t q_row, size_t rows, const float* key, size_t key_row, size_t keys,
                        size_t size, float* weights, size_t ld) {
    few_row_scores(q, q_row, rows, key, key_row, keys, size, weights, ld);
}

void few_row_values_f32(const float* weights, size_t ld, size_t rows, const float* value, size_t value_row,
                        size_t keys, size_t size, float* y, size_t y_row) {
    few_row_values(weights, ld, rows, value, value_row, keys, size, y, y_row);
}

void rotate_halves_f32(const float* x, size_t x_row, size_t rows, const float* cos, const float* sin,
                       const size_t* angle_rows, size_t angle_step, size_t half, float* y, size_t y_row) {
    rotate_halves(x, x_row, rows, cos, sin, angle_rows, angle_step, half, y, y_row);
}

}  // namespace qx::kernels::QX_ISA

#include "isa/simd_end.inl"
