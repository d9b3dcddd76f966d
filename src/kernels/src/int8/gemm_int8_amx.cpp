// The int8 product with AMX tiles: one tile instruction multiplies 16 rows of A by 64 values of k
// (a 16 x 64 byte tile) with 16 groups of a panel of B (its layout is the tile's: a group's 64
// bytes are a tile row) into 16 x 16 sums. A block of 32 rows x 32 columns keeps four tiles of
// sums, two of A and two of B: eight tiles, all the palette has. Each call loads its tile
// configuration and releases the tiles at the end, so a thread holds no tile state between calls
// (the system saves it on every switch while it is live).

#include "gemm_int8_tiles.hpp"

#if defined(__x86_64__)

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "isa/simd_amx.inl"
#include "isa/simd_begin.inl"

namespace qx::kernels::int8::QX_ISA {

namespace {

constexpr size_t tile_rows = 16;
constexpr size_t tile_bytes = 64;  // of a row of A or B: 16 groups of 4 values of k

// Palette 1: tiles 0-3 sums, 4-5 A, 6-7 B, each 16 rows of 64 bytes.
struct alignas(64) Config {
    uint8_t palette = 1;
    uint8_t start_row = 0;
    uint8_t reserved[14] = {};
    uint16_t bytes_per_row[16] = {};
    uint8_t rows[16] = {};
};

Config full_tiles() {
    Config config;
    for (size_t t = 0; t < 8; ++t) {
        config.bytes_per_row[t] = tile_bytes;
        config.rows[t] = tile_rows;
    }
    return config;
}

// Sixteen rows of A for one tile, in place or from the padded copy.
struct Rows {
    const uint8_t* data;
    size_t stride;
};

// Sums of 16 R rows x 16 P columns over `chunks` of 64 values of k, left in tiles 0-3 (tile 2 r
// + p for rows r and panel p).
template <int R, int P>
void block(const Rows* a, const int8_t* const* b, size_t chunks) {
    _tile_zero(0);
    if constexpr (P == 2)
        _tile_zero(1);
    if constexpr (R == 2) {
        _tile_zero(2);
        if constexpr (P == 2)
            _tile_zero(3);
    }
    constexpr size_t b_chunk = tile_groups * group_rows * panel_width;
    for (size_t k = 0; k < chunks; ++k) {
        _tile_loadd(4, a[0].data + k * tile_bytes, a[0].stride);
        _tile_loadd(6, b[0] + k * b_chunk, tile_bytes);
        _tile_dpbusd(0, 4, 6);
        if constexpr (P == 2) {
            _tile_loadd(7, b[1] + k * b_chunk, tile_bytes);
            _tile_dpbusd(1, 4, 7);
        }
        if constexpr (R == 2) {
            _tile_loadd(5, a[1].data + k * tile_bytes, a[1].stride);
            _tile_dpbusd(2, 5, 6);
            if constexpr (P == 2)
                _tile_dpbusd(3, 5, 7);
        }
    }
}

// The tile instructions name their tiles by number in the instruction itself.
void stored(int t, int32_t* to, size_t stride) {
    switch (t) {
    case 0: _tile_stored(0, to, stride); break;
    case 1: _tile_stored(1, to, stride); break;
    case 2: _tile_stored(2, to, stride); break;
    default: _tile_stored(3, to, stride); break;
    }
}

// Tile `t` of sums into C at `rows` rows and `cols` columns from c: straight into C when whole,
// else through a buffer.
void store(int t, int32_t* c, size_t ldc, size_t rows, size_t cols) {
    if (rows == tile_rows && cols == panel_width)
        return stored(t, c, ldc * sizeof(int32_t));
    alignas(64) int32_t buffer[tile_rows * panel_width];
    stored(t, buffer, panel_width * sizeof(int32_t));
    for (size_t r = 0; r < rows; ++r)
        std::memcpy(c + r * ldc, buffer + r * panel_width, cols * sizeof(int32_t));
}

}  // namespace

void gemm(const uint8_t* a, size_t lda, size_t M, const PreparedB& b, size_t col_begin, size_t col_end, int32_t* c,
          size_t ldc) {
    static const Config config = full_tiles();
    const size_t chunks = b.panel_groups() / tile_groups, reach = chunks * tile_bytes;
    const size_t in_place = tiles::rows_in_place(M, lda, b.K, reach, tile_rows);
    thread_local std::vector<uint8_t> tail;
    tiles::copy_padded(a, lda, in_place, M, b.K, reach, tile_rows, tail);
    auto rows_at = [&](size_t i) {
        return i < in_place ? Rows{a + i * lda, lda} : Rows{tail.data() + (i - in_place) * reach, reach};
    };
    _tile_loadconfig(&config);
    for (size_t first = col_begin; first < col_end; first += 2 * panel_width) {
        const size_t p = first / panel_width;
        const int8_t* panels[2] = {b.panel(p), nullptr};
        const bool two_panels = first + panel_width < col_end;
        if (two_panels)
            panels[1] = b.panel(p + 1);
        const size_t cols0 = std::min(panel_width, col_end - first);
        const size_t cols1 = two_panels ? std::min(panel_width, col_end - first - panel_width) : 0;
        for (size_t i = 0; i < M; i += 2 * tile_rows) {
            const Rows rows[2] = {rows_at(i), rows_at(std::min(i + tile_rows, M - 1))};
            const bool two_rows = i + tile_rows < M;
            if (two_rows && two_panels)
                block<2, 2>(rows, panels, chunks);
            else if (two_rows)
                block<2, 1>(rows, panels, chunks);
            else if (two_panels)
                block<1, 2>(rows, panels, chunks);
            else
                block<1, 1>(rows, panels, chunks);
            const size_t rows0 = std::min(tile_rows, M - i);
            int32_t* out = c + i * ldc + first;
            store(0, out, ldc, rows0, cols0);
            if (two_panels)
                store(1, out + panel_width, ldc, rows0, cols1);
            if (two_rows) {
                const size_t rows1 = std::min(tile_rows, M - i - tile_rows);
                store(2, out + tile_rows * ldc, ldc, rows1, cols0);
                if (two_panels)
                    store(3, out + tile_rows * ldc + panel_width, ldc, rows1, cols1);
            }
        }
    }
    _tile_release();
}

}  // namespace qx::kernels::int8::QX_ISA

#include "isa/simd_end.inl"

#else

namespace qx::kernels::int8::amx {
void gemm(const uint8_t*, size_t, size_t, const PreparedB&, size_t, size_t, int32_t*, size_t) {}
}  // namespace qx::kernels::int8::amx

#endif
