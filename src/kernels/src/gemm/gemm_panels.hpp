#pragma once
// The inner loop of the f32 product over B in panels (gemm.cpp plans it): B laid out as panels of
// `width` columns, each K rows of `width` consecutive floats, and A copied per block of rows with
// the rows of each k adjacent, so that a block of C reads both operands as single streams and
// keeps all its sums in registers.
//
// B may also be read in place where its rows hold every column of the panel.
//
// A product of few rows streams each panel once over the whole of K instead (`stream`): its rows
// of A read where they lie (a_step floats between consecutive k, or each row's ks adjacent), its
// sums in several chains; up to `stream_pair_rows` rows may stream two panels side by side.
//
// Two forms, chosen at run time: AVX-512 (panels of 32 columns, blocks of 12 rows: 24 sums in
// registers) and AVX2 with FMA (16 columns, 6 rows: 12 sums), both compiled from
// gemm_panels_lanes.inl over their set's vector primitives.

#include <cstddef>

#include "quorvix/kernels/epilogue.hpp"

namespace qx::kernels::panels {

// Rows [0, row_count) x columns [0, col_count) of a block of C, over a range of K.
struct Block {
    const float* a;     // the block's A copied: element (i, k) at a[k * kernel rows + i]
    size_t a_step;      // for a stream: element (i, k) at a[k * a_step + i] instead
    size_t a_row;       // if not zero: A in place, element (i, k) at a[i * a_row + k]
    const float* b;     // the panel from the range's first k: K rows of `width` floats,
    size_t b_step;      // b_step floats apart
    size_t K;
    bool b_in_cache;    // an earlier block read this range of the panel: it need not be asked for
    float* c;           // element (i, j) at c[i * ldc + j]
    size_t ldc;
    size_t row_count;   // 1 .. rows
    size_t col_count;   // 1 .. width
    bool accumulate;    // add to C (a later range of K) instead of overwriting it
    bool finish;        // the last range of K: apply the bias and activation
    const float* bias;  // per column (bias[j]) or, with bias_per_row, per row (bias[i]); or null
    bool bias_per_row;
    const float* residual;  // with finish, added after the bias: element (i, j) at residual[i * ldc + j]; or null
    Activation activation;  // applied here when in_registers(), else left to the caller
    float low, high;
    // Where a block whose panel is already near the core asks for the next panel's lines instead
    // (into the second-level cache, a line per k, `ahead_step` floats on per k); or null.
    const float* ahead;
    size_t ahead_step;
    // For a stream of at most Kernel::stream_pair_rows rows: a second panel read beside b (b_step
    // floats apart too), its columns the next `width` of C (col_count then counts both panels');
    // or null.
    const float* b_pair;
};

struct Kernel {
    size_t width;  // columns of a panel
    size_t rows;   // rows of a block
    size_t stream_pair_rows;     // rows up to which a stream may take two panels at once
    bool stream_rows_in_place;   // a stream of several rows reads them in A (else a copy)
    void (*run)(const Block&);
    void (*stream)(const Block&);  // the whole of K at once, from any a_step
};

// The block and the stream with AVX2 and FMA: callable only where has_avx2_fma().
void block_avx2(const Block& block);
void stream_avx2(const Block& block);
// The block and the stream with AVX-512: callable only where has_avx512().
void block_avx512(const Block& block);
void stream_avx512(const Block& block);

// out[j * ld_out + i] = in[i * ld_in + j] for i < rows, j < cols: a product's result turned into
// rows of its columns, in 8 x 8 tiles of registers. Callable only where has_avx2_fma().
void transpose_avx2(const float* in, size_t ld_in, size_t rows, size_t cols, float* out, size_t ld_out);

// Multiply-adds per thread at least for a product over panels (gemm's and the convolutions' rows
// form): waking a thread and reading the panels it needs cost more than a smaller share saves. A
// product of a few rows is bound by reading B, which more threads speed up less; a convolution
// of 150,000 multiply-adds ran a third slower on two threads than on one.
inline constexpr size_t thread_min_work = size_t{1} << 17;

inline constexpr Kernel avx2{16, 6, 1, false, block_avx2, stream_avx2};
inline constexpr Kernel avx512{32, 12, 4, true, block_avx512, stream_avx512};

}  // namespace qx::kernels::panels
