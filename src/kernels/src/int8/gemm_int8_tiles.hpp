#pragma once
// The inner tiles of the int8 product (gemm_int8.cpp plans them): rows x 16 columns of C over one
// panel of prepared B, all its sums in registers. A tile reads `rows` rows of A of `groups` x 4
// bytes each (gemm_int8.cpp hands over a zero-padded copy where A is too short), whatever lies in
// a padding byte meets a zero of B.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quorvix/kernels/gemm_int8.hpp"

namespace qx::kernels::int8 {

namespace tiles {

struct Tile {
    const uint8_t* a;    // row r at a + r * lda
    size_t lda;
    size_t groups;       // groups of 4 values of k
    const int8_t* b;     // the panel
    int32_t* c;          // row r at c + r * ldc
    size_t ldc;
    size_t cols;         // 1 .. 16 columns written
};

// Leading rows of A (M rows of K values, lda apart) that a form reading `reach` bytes of each row
// can read in place, in whole tiles of `tile_rows`: the last row ends at its K-th byte, so a row
// reaching past it goes through a zero-padded copy.
size_t rows_in_place(size_t M, size_t lda, size_t K, size_t reach, size_t tile_rows);

// Rows [first, M) of A into `rows` rows of `reach` bytes each (K values, then zeros).
void copy_padded(const uint8_t* a, size_t lda, size_t first, size_t M, size_t K, size_t reach, size_t rows,
                 std::vector<uint8_t>& out);

// Stores a row of 16 sums: in place when all columns are wanted, else the first `cols`.
void store_row(const int32_t* sums, int32_t* c, size_t cols);

}  // namespace tiles

// The product's forms per instruction set, each in its set's unit (gemm_int8_<set>.cpp) and
// namespace, each callable only where the processor has the set's instructions. A tile computes
// all its tile_rows rows; only `rows` of them are wanted by the caller.

namespace avx512_vnni {
inline constexpr size_t tile_rows = 12;
void tile(const tiles::Tile& tile, size_t rows);
}  // namespace avx512_vnni

namespace avx_vnni {
inline constexpr size_t tile_rows = 6;
void tile(const tiles::Tile& tile, size_t rows);
}  // namespace avx_vnni

// The product with AVX2 (operands widened to 16 bits: A once a call, B once at preparation), C(i, j) for rows [0, M) and
// columns [col_begin, col_end), as gemm.
namespace avx2 {
inline constexpr size_t tile_rows = 6;
void gemm(const uint8_t* a, size_t lda, size_t M, const PreparedB& b, size_t col_begin, size_t col_end, int32_t* c,
          size_t ldc);
// Fills b.wide, the panels in the form's 16-bit pairs.
void widen(PreparedB& b);
}  // namespace avx2

// The product with AMX tiles, as gemm; also only where the system granted the tiles' state.
namespace amx {
void gemm(const uint8_t* a, size_t lda, size_t M, const PreparedB& b, size_t col_begin, size_t col_end, int32_t* c,
          size_t ldc);
}  // namespace amx

}  // namespace qx::kernels::int8
