// The int8 product's planning: B's panels, the choice of path, tiles of rows over each panel, and
// the plain loop that every path must equal.
#include "quorvix/kernels/gemm_int8.hpp"

#include <algorithm>
#include <cstring>

#include "gemm_int8_tiles.hpp"
#include "quorvix/kernels/cpu_features.hpp"

namespace qx::kernels::int8 {

namespace {

// Reports whether the running processor has the instructions a path needs. Any build other than
// x86-64 falls through to the last line, so there only the plain path counts.
bool processor_has(Path path) {
#if defined(__x86_64__)
    __builtin_cpu_init();
    switch (path) {
    case Path::plain: return true;
    case Path::avx2: return __builtin_cpu_supports("avx2");
    case Path::avx_vnni: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avxvnni");
    case Path::avx512_vnni:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vnni");
    }
#endif
    return path == Path::plain;
}

// The widest path each f32 cap allows.
bool within_cap(Path path) {
    // The f32 cap from cpu_isa() also bounds the int8 paths: a baseline cap allows only the plain
    // loop, and an AVX2 cap allows everything but AVX-512 VNNI.
    switch (cpu_isa()) {
    case Isa::baseline: return path == Path::plain;
    case Isa::avx2: return path != Path::avx512_vnni;
    case Isa::avx512: return true;
    }
    return false;
}

struct TileForm {
    size_t rows;
    void (*run)(const tiles::Tile&, size_t);
};

// The plain path never gets here, because gemm handles it first; the default serves AVX2.
TileForm form_of(Path path) {
    switch (path) {
    case Path::avx512_vnni: return {tiles::avx512_vnni_rows, tiles::avx512_vnni};
    case Path::avx_vnni: return {tiles::avx_vnni_rows, tiles::avx_vnni};
    default: return {tiles::avx2_rows, tiles::avx2};
    }
}

// The reference loop. Column j sits in panel j / panel_width at offset (j % panel_width) *
// group_rows. Each group of group_rows ks then spans group_rows * panel_width bytes. If group_rows
// were 4 and panel_width 16, element (k 5, j 18) would be at panel 1, offset 2*4 + 1*64 + 1 = 73.
void plain(const uint8_t* a, size_t lda, size_t M, const PreparedB& b, size_t col_begin, size_t col_end, int32_t* c,
           size_t ldc) {
    for (size_t i = 0; i < M; ++i)
        for (size_t j = col_begin; j < col_end; ++j) {
            const int8_t* column = b.panel(j / panel_width) + (j % panel_width) * group_rows;
            int32_t sum = 0;
            for (size_t k = 0; k < b.K; ++k)
                sum += int32_t(a[i * lda + k]) * column[(k / group_rows) * group_rows * panel_width + k % group_rows];
            c[i * ldc + j] = sum;
        }
}

}  // namespace

PreparedB prepare_b(const int8_t* b, size_t K, size_t N, size_t row_step, size_t col_step) {
    PreparedB prepared;
    prepared.K = K;
    prepared.N = N;
    const size_t groups = prepared.groups();
    // K is rounded up to whole groups, and the padding stays zero so its products add nothing.
    prepared.data.assign(prepared.panels() * groups * group_rows * panel_width, 0);
    prepared.column_sums.assign(N, 0);
    for (size_t j = 0; j < N; ++j) {
        int8_t* column = prepared.data.data() + (j / panel_width) * groups * group_rows * panel_width +
                         (j % panel_width) * group_rows;
        for (size_t k = 0; k < K; ++k) {
            const int8_t value = b[k * row_step + j * col_step];
            column[(k / group_rows) * group_rows * panel_width + k % group_rows] = value;
            prepared.column_sums[j] += value;
        }
    }
    return prepared;
}

// Tries the widest path first. The first one the cap allows and the processor has wins.
Path best_path() {
    for (Path path : {Path::avx512_vnni, Path::avx_vnni, Path::avx2})
        if (within_cap(path) && processor_has(path))
            return path;
    return Path::plain;
}

// Unlike best_path, the cap is ignored here: the list holds every path the processor can run.
std::vector<Path> paths() {
    std::vector<Path> found;
    for (Path path : {Path::plain, Path::avx2, Path::avx_vnni, Path::avx512_vnni})
        if (processor_has(path))
            found.push_back(path);
    return found;
}

void gemm(const uint8_t* a, size_t lda, size_t M, const PreparedB& b, size_t col_begin, size_t col_end, int32_t* c,
          size_t ldc, Path path) {
    if (path == Path::plain || M == 0)
        return plain(a, lda, M, b, col_begin, col_end, c, ldc);
    const auto [rows, run] = form_of(path);
    const size_t groups = b.groups(), padded_k = groups * group_rows;
    // A tile reads `rows` whole groups of each row: the last rows go through a zero-padded copy
    // where they would read past A's end.
    const size_t in_place = (b.K == padded_k && M >= rows) ? M / rows * rows : (M > rows ? (M - 1) / rows * rows : 0);
    // At most `rows` rows are ever copied, and the bytes past K in each copied row stay zero.
    std::vector<uint8_t> tail(rows * padded_k, 0);
    for (size_t i = in_place; i < M; ++i)
        std::memcpy(tail.data() + (i - in_place) * padded_k, a + i * lda, b.K);
    for (size_t p = col_begin / panel_width; p * panel_width < col_end; ++p) {
        const size_t first = p * panel_width, cols = std::min(panel_width, col_end - first);
        tiles::Tile tile{nullptr, lda, groups, b.panel(p), nullptr, ldc, cols};
        for (size_t i = 0; i < in_place; i += rows) {
            tile.a = a + i * lda;
            tile.c = c + i * ldc + first;
            run(tile, rows);
        }
        if (in_place < M) {
            tile.a = tail.data();
            tile.lda = padded_k;
            tile.c = c + in_place * ldc + first;
            run(tile, M - in_place);
            // This restores A's stride, because the next panel's in-place tiles need it again.
            tile.lda = lda;
        }
    }
}

void row_sums(const uint8_t* a, size_t lda, size_t M, size_t K, int32_t* sums) {
    for (size_t i = 0; i < M; ++i) {
        int32_t sum = 0;
        for (size_t k = 0; k < K; ++k)
            sum += a[i * lda + k];
        sums[i] = sum;
    }
}

namespace tiles {

void store_row(const int32_t* sums, int32_t* c, size_t cols) {
    // The sums overwrite C; they are not added to it.
    std::memcpy(c, sums, cols * sizeof(int32_t));
}

}  // namespace tiles

}  // namespace qx::kernels::int8
