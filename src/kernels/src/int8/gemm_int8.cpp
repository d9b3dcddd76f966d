// The int8 product's planning: B's panels, the choice of path, tiles of rows over each panel, and
// the plain loop that every path must equal.
#include "quorvix/kernels/gemm_int8.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "gemm_int8_tiles.hpp"
#include "quorvix/kernels/cpu_features.hpp"

#if defined(__linux__) && defined(__x86_64__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace qx::kernels::int8 {

namespace {

// Linux hands out the tiles' state (8 KiB a thread) only to a process that asks for it, once.
bool system_grants_tiles() {
#if defined(__linux__) && defined(__x86_64__)
    constexpr int request_permission = 0x1023;  // ARCH_REQ_XCOMP_PERM
    constexpr int tile_data = 18;               // XFEATURE_XTILEDATA
    // The static asks once per process and keeps the answer, a refusal included.
    static const bool granted = syscall(SYS_arch_prctl, request_permission, tile_data) == 0;
    return granted;
#else
    return false;
#endif
}

bool processor_has(Path path) {
#if defined(__x86_64__)
    // The CPU model must be initialised before the __builtin_cpu_supports queries.
    __builtin_cpu_init();
    switch (path) {
    case Path::plain: return true;
    case Path::avx2: return __builtin_cpu_supports("avx2");
    case Path::avx_vnni: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avxvnni");
    case Path::avx512_vnni:
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vnni");
    case Path::amx:
        return __builtin_cpu_supports("amx-tile") && __builtin_cpu_supports("amx-int8") && system_grants_tiles();
    }
#endif
    // Off x86-64, or for a path value outside the switch, only the plain loop is available.
    return path == Path::plain;
}

// Starts at the widest path, so nothing is capped until detail::cap_path lowers it.
std::atomic<Path> path_cap{Path::amx};

// The widest path each f32 cap allows, and the tests' own cap (paths are ordered by width).
bool within_cap(Path path) {
    // This comparison relies on the enum order of Path, from narrow to wide.
    if (path > path_cap.load())
        return false;
    switch (cpu_isa()) {
    case Isa::baseline: return path == Path::plain;
    case Isa::avx2: return path != Path::avx512_vnni && path != Path::amx;
    case Isa::avx512: return path != Path::amx || tiles_allowed();
    }
    return false;
}

struct TileForm {
    size_t rows;
    void (*run)(const tiles::Tile&, size_t);
};

// Only the avx512_vnni and avx_vnni paths reach this in gemm; every other value takes avx_vnni's
// form.
TileForm form_of(Path path) {
    switch (path) {
    case Path::avx512_vnni: return {avx512_vnni::tile_rows, avx512_vnni::tile};
    default: return {avx_vnni::tile_rows, avx_vnni::tile};
    }
}

// This is the reference every path must equal: per element, an int32 sum of K products of unsigned
// A bytes and signed B values.
void plain(const uint8_t* a, size_t lda, size_t M, const PreparedB& b, size_t col_begin, size_t col_end, int32_t* c,
           size_t ldc) {
    for (size_t i = 0; i < M; ++i)
        for (size_t j = col_begin; j < col_end; ++j) {
            int32_t sum = 0;
            for (size_t k = 0; k < b.K; ++k)
                sum += int32_t(a[i * lda + k]) * b.at(k, j);
            c[i * ldc + j] = sum;
        }
}

}  // namespace

PreparedB prepare_b(const int8_t* b, size_t K, size_t N, size_t row_step, size_t col_step) {
    PreparedB prepared;
    prepared.K = K;
    prepared.N = N;
    const size_t groups = prepared.panel_groups();
    prepared.data.assign(prepared.panels() * groups * group_rows * panel_width, 0);
    prepared.column_sums.assign(N, 0);
    for (size_t j = 0; j < N; ++j) {
        // Column j lives in panel j / panel_width. Within the panel, each group of group_rows
        // consecutive k values sits contiguously per column, and the columns of a group lie side
        // by side. Slots past K and N stay zero. The row and column steps let B be read
        // transposed.
        int8_t* column = prepared.data.data() + (j / panel_width) * groups * group_rows * panel_width +
                         (j % panel_width) * group_rows;
        for (size_t k = 0; k < K; ++k) {
            const int8_t value = b[k * row_step + j * col_step];
            column[(k / group_rows) * group_rows * panel_width + k % group_rows] = value;
            prepared.column_sums[j] += value;
        }
    }
    if (best_path() == Path::avx2) {
        // The byte panels are dropped only when avx2 is the widest path the processor has, so no
        // other path could later want them.
        avx2::widen(prepared);
        if (paths().back() == Path::avx2)
            std::vector<int8_t>().swap(prepared.data);
    }
    return prepared;
}

Path best_path() {
    // This tries the widest path first and returns the first one the cap and the processor both
    // allow.
    for (Path path : {Path::amx, Path::avx512_vnni, Path::avx_vnni, Path::avx2})
        if (within_cap(path) && processor_has(path))
            return path;
    return Path::plain;
}

std::vector<Path> paths() {
    std::vector<Path> found;
    for (Path path : {Path::plain, Path::avx2, Path::avx_vnni, Path::avx512_vnni, Path::amx})
        if (processor_has(path))
            found.push_back(path);
    return found;
}

namespace detail {

Path cap_path(Path path) {
    // Returns the previous cap, so a caller can restore it.
    return path_cap.exchange(path);
}

}  // namespace detail

void gemm(const uint8_t* a, size_t lda, size_t M, const PreparedB& b, size_t col_begin, size_t col_end, int32_t* c,
          size_t ldc, Path path) {
    // For M == 0, plain runs no iterations, so the tile paths never see an empty A.
    if (path == Path::plain || M == 0)
        return plain(a, lda, M, b, col_begin, col_end, c, ldc);
    if (path == Path::amx)
        return amx::gemm(a, lda, M, b, col_begin, col_end, c, ldc);
    if (path == Path::avx2)
        return avx2::gemm(a, lda, M, b, col_begin, col_end, c, ldc);
    const auto [rows, run] = form_of(path);
    const size_t groups = b.groups(), padded_k = groups * group_rows;
    // Whole tiles whose padded_k-byte reads stay inside A run on A directly. The remaining rows
    // are copied into a zero-padded tail with stride padded_k.
    const size_t in_place = tiles::rows_in_place(M, lda, b.K, padded_k, rows);
    std::vector<uint8_t> tail;
    tiles::copy_padded(a, lda, in_place, M, b.K, padded_k, rows, tail);
    // These are the panels overlapping [col_begin, col_end); the last one's columns are clipped to
    // col_end.
    for (size_t p = col_begin / panel_width; p * panel_width < col_end; ++p) {
        const size_t first = p * panel_width, cols = std::min(panel_width, col_end - first);
        tiles::Tile tile{nullptr, lda, groups, b.panel(p), nullptr, ldc, cols};
        for (size_t i = 0; i < in_place; i += rows) {
            tile.a = a + i * lda;
            tile.c = c + i * ldc + first;
            run(tile, rows);
        }
        tile.lda = padded_k;
        for (size_t i = in_place; i < M; i += rows) {
            tile.a = tail.data() + (i - in_place) * padded_k;
            tile.c = c + i * ldc + first;
            // The last tile of the tail may hold fewer than `rows` rows.
            run(tile, std::min(rows, M - i));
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

size_t rows_in_place(size_t M, size_t lda, size_t K, size_t reach, size_t tile_rows) {
    // M must be nonzero, or (M - 1) wraps around.
    const size_t end = (M - 1) * lda + K;  // one past the last byte of A
    if (end < reach)
        return 0;
    // Example: M = 10, lda = 20, K = 18, reach = 24 and tile_rows = 4 give end = 198 and readable
    // = min(10, 174 / 20 + 1) = 9. Row 9 would read bytes 180..203, which pass the end. The result
    // is 8 rows, two whole tiles.
    const size_t readable = std::min(M, (end - reach) / lda + 1);
    return readable / tile_rows * tile_rows;
}

void copy_padded(const uint8_t* a, size_t lda, size_t first, size_t M, size_t K, size_t reach, size_t rows,
                 std::vector<uint8_t>& out) {
    const size_t count = M - first;
    // The buffer is rounded up to whole tiles, and each row's bytes past K stay zero.
    out.assign((count + rows - 1) / rows * rows * reach, 0);
    for (size_t i = 0; i < count; ++i)
        std::memcpy(out.data() + i * reach, a + (first + i) * lda, K);
}

void store_row(const int32_t* sums, int32_t* c, size_t cols) {
    std::memcpy(c, sums, cols * sizeof(int32_t));
}

}  // namespace tiles

}  // namespace qx::kernels::int8
