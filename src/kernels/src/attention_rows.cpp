// attention.hpp's loops: four lanes here, eight and sixteen in attention_rows_avx2.cpp and
// attention_rows_avx512.cpp, chosen by cpu_isa() on each call.

#include "isa/simd_baseline.inl"
#include "attention_rows_lanes.inl"

#include "quorvix/kernels/attention.hpp"
#include "quorvix/kernels/cpu_features.hpp"

namespace qx::kernels {

namespace {

// The form of a loop for the widest instruction set cpu_isa() allows.
template <class Form>
Form widest(Form avx512_form, Form avx2_form, Form baseline_form) {
    switch (cpu_isa()) {
    case Isa::avx512:
        return avx512_form;
    case Isa::avx2:
        return avx2_form;
    case Isa::baseline:
        break;
    }
    return baseline_form;
}

}  // namespace

void few_row_scores_f32(const float* q, size_t q_row, size_t rows, const float* key, size_t key_row, size_t keys,
                        size_t size, float* weights, size_t ld) {
    widest(avx512::few_row_scores_f32, avx2::few_row_scores_f32, baseline::few_row_scores_f32)(
        q, q_row, rows, key, key_row, keys, size, weights, ld);
}

void few_row_values_f32(const float* weights, size_t ld, size_t rows, const float* value, size_t value_row,
                        size_t keys, size_t size, float* y, size_t y_row) {
    widest(avx512::few_row_values_f32, avx2::few_row_values_f32, baseline::few_row_values_f32)(
        weights, ld, rows, value, value_row, keys, size, y, y_row);
}

void rotate_halves_f32(const float* x, size_t x_row, size_t rows, const float* cos, const float* sin,
                       const size_t* angle_rows, size_t angle_step, size_t half, float* y, size_t y_row) {
    widest(avx512::rotate_halves_f32, avx2::rotate_halves_f32, baseline::rotate_halves_f32)(
        x, x_row, rows, cos, sin, angle_rows, angle_step, half, y, y_row);
}

}  // namespace qx::kernels
