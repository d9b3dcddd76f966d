/*
 * Declares the same three row loops once per instruction-set namespace, so each
 * attention_rows_*.cpp defines its own copies under identical names and attention_rows.cpp can
 * pick among them.
 */
#pragma once
// attention.hpp's loops per instruction set (attention_rows_*.cpp, the baseline's in
// attention_rows.cpp); attention_rows.cpp chooses one.

#include <cstddef>

namespace qx::kernels {

// One list of signatures for all three namespaces, so a parameter change here reaches every
// definition alike; it is undefined after use.
#define QX_ATTENTION_ROWS_DECLARATIONS                                                                              \
    void few_row_scores_f32(const float* q, size_t q_row, size_t rows, const float* key, size_t key_row,            \
                            size_t keys, size_t size, float* weights, size_t ld);                                   \
    void few_row_values_f32(const float* weights, size_t ld, size_t rows, const float* value, size_t value_row,     \
                            size_t keys, size_t size, float* y, size_t y_row);                                      \
    void rotate_halves_f32(const float* x, size_t x_row, size_t rows, const float* cos, const float* sin,           \
                           const size_t* angle_rows, size_t angle_step, size_t half, float* y, size_t y_row);

namespace baseline {
QX_ATTENTION_ROWS_DECLARATIONS
}

namespace avx2 {
QX_ATTENTION_ROWS_DECLARATIONS
}

namespace avx512 {
QX_ATTENTION_ROWS_DECLARATIONS
}

#undef QX_ATTENTION_ROWS_DECLARATIONS

}  // namespace qx::kernels
