#pragma once
// The u8 x s8 -> s32 matrix product of the int8 path: C = A * B with A (M x K) of unsigned bytes
// read in place and B (K x N) of signed bytes prepared once (a model's weights). Every sum is
// exact in 32 bits (K up to 2^16 keeps |C| below 2^31). No zero points here: the caller removes
// them with the column sums of B and the row sums of A:
//     sum (a - za)(b - zb) = C - za * colsum(B) - zb * rowsum(A) + K * za * zb.
//
// Forms chosen at run time: AMX tiles (where the processor has them and the system grants the
// process their state), AVX512-VNNI, AVX-VNNI, AVX2 (bytes widened to 16 bits and multiplied in
// pairs: the byte-pair instruction saturates at 16 bits, 2 x 255 x 127 does not fit) and plain
// C++. QUORVIX_CPU_ISA caps them as it caps the f32 kernels: avx512 leaves everything but AMX,
// avx2 AVX-VNNI and AVX2, baseline the plain loop.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qx::kernels::int8 {

// Ordered: each wider than the ones before it.
enum class Path { plain, avx2, avx_vnni, avx512_vnni, amx };

// Columns of a panel of prepared B, rows of B in a group, and groups an AMX tile of B holds.
inline constexpr size_t panel_width = 16;
inline constexpr size_t group_rows = 4;
inline constexpr size_t tile_groups = 16;

// A pair of k of a panel's 16 columns in 16 bits, column j's two values at [2 j, 2 j + 2): the
// operand of the AVX2 form's 16-bit pair multiply, one cache line.
struct alignas(64) WidePair {
    int16_t values[2 * panel_width];
};

// B in panels of 16 columns; each panel holds the groups of 4 rows (K rounded up), a group 64
// bytes with column j's four rows at [4 j, 4 j + 4), and its groups padded to a multiple of 16
// so that every 16 groups form one AMX tile of B. Padding rows and columns hold zeros.
struct PreparedB {
    size_t K = 0, N = 0;
    std::vector<int8_t> data;  // empty where only the widened panels are kept
    std::vector<int32_t> column_sums;  // sum over k of B(k, j)
    // Where AVX2 is the widest path: the panels widened once for it, 2 x groups() pairs a panel
    // (else empty, and that form widens each panel a call). Where the processor has no wider
    // path to read the bytes, they are dropped: the weights are kept once, widened.
    std::vector<WidePair> wide;

    size_t groups() const { return (K + group_rows - 1) / group_rows; }
    size_t panel_groups() const { return (groups() + tile_groups - 1) / tile_groups * tile_groups; }
    size_t panels() const { return (N + panel_width - 1) / panel_width; }
    const int8_t* panel(size_t p) const { return data.data() + p * panel_groups() * group_rows * panel_width; }
    const WidePair* wide_panel(size_t p) const { return wide.data() + p * 2 * groups(); }
    // B(k, j), from whichever form is kept.
    int32_t at(size_t k, size_t j) const {
        if (data.empty())
            return wide_panel(j / panel_width)[k / 2].values[2 * (j % panel_width) + k % 2];
        return panel(j / panel_width)[(k / group_rows) * group_rows * panel_width + (j % panel_width) * group_rows +
                                      k % group_rows];
    }
};

// B(k, j) = b[k * row_step + j * col_step]: (1, K) for weights stored one output channel per row
// (N x K), (N, 1) for a row-major K x N matrix.
PreparedB prepare_b(const int8_t* b, size_t K, size_t N, size_t row_step, size_t col_step);

// The widest path within the cap, and every path this processor can run (the tests run each).
Path best_path();
std::vector<Path> paths();

namespace detail {

// Caps best_path at `path` besides QUORVIX_CPU_ISA's cap (tests run the convolutions on each
// path with it); returns the previous cap.
Path cap_path(Path path);

}  // namespace detail

// C(i, j) = sum_k A(i, k) B(k, j) for rows [0, M) and columns [col_begin, col_end) of C, with
// A(i, k) = a[i * lda + k] and C(i, j) at c[i * ldc + j]; col_begin is a multiple of 16. One
// thread: callers split rows or panels among threads.
void gemm(const uint8_t* a, size_t lda, size_t M, const PreparedB& b, size_t col_begin, size_t col_end, int32_t* c,
          size_t ldc, Path path = best_path());

// sums[i] = sum_k A(i, k) for rows [0, M), for a zero point of B.
void row_sums(const uint8_t* a, size_t lda, size_t M, size_t K, int32_t* sums);

}  // namespace qx::kernels::int8
