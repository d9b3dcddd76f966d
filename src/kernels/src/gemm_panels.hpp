#pragma once
// The inner loop of the f32 product over B in panels (gemm.cpp plans it): B laid out as panels of
// `panel` columns, each K rows of `panel` consecutive floats, so a block of C reads its columns of
// B as one stream; A is read in place, a row at a time.

#include <cstddef>

#include "quorvix/kernels/epilogue.hpp"

namespace qx::kernels::panels {

inline constexpr size_t panel = 16;
// Rows of C computed together: with two vectors per row, 6 x 2 sums stay in registers.
inline constexpr size_t rows = 6;

// Rows [0, row_count) x columns [0, col_count) of a block of C, over all of K.
struct Block {
    const float* a;     // element (i, k) of the block's A at a[i * a_row + k * a_k]
    size_t a_row, a_k;
    const float* b;     // the panel: K rows of `panel` floats
    size_t K;
    float* c;           // element (i, j) at c[i * ldc + j]
    size_t ldc;
    size_t row_count;   // 1 .. rows
    size_t col_count;   // 1 .. panel
    const float* bias;  // per column (bias[j]) or, with bias_per_row, per row (bias[i]); or null
    bool bias_per_row;
    Activation activation;  // applied here when in_registers(), else left to the caller
    float low, high;
};

// The block, with AVX2 and FMA: callable only where has_avx2_fma().
void block_avx2(const Block& block);

}  // namespace qx::kernels::panels
