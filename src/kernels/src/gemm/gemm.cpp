#include "quorvix/kernels/gemm.hpp"

#include <cblas.h>

#ifdef __SSE2__
#include <xmmintrin.h>
#endif

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>
#include <tuple>
#include <utility>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "gemm_panels.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/cpu_features.hpp"
#include "quorvix/reference/gemm.hpp"
#include "scratch.hpp"
#include "short_copy.hpp"

namespace qx::kernels {

namespace {

// Multiply-adds below which a product is not split further: a tile of this size takes the BLAS
// a few microseconds, well above the cost of a task.
constexpr size_t tile_min_work = size_t{1} << 16;
// Tiles cover whole multiples of these rows and columns, which the BLAS micro-kernels like.
constexpr size_t row_step = 8;
constexpr size_t column_step = 32;

// The BLAS splits large products over threads of its own; ours already do that.
void make_blas_serial() {
    static const bool once = [] {
        openblas_set_num_threads(1);
        return true;
    }();
    (void)once;
}

// The BLAS's packing buffers run several times slower for small products until a product of
// some size has gone through them (seen on virtual machines: tiles of a few hundred columns at a
// third of their speed). Each thread passes one such product through before its first own.
void warm_blas_buffers() {
    thread_local bool warm = false;
    if (warm)
        return;
    warm = true;
    constexpr blasint m = 64, n = 512, k = 576;
    std::vector<float> a(m * k, 1.0f), b(k * n, 1.0f), c(m * n);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, a.data(), k, b.data(), n, 0.0f, c.data(), n);
}

bool fits_blas(const GemmShape& s) {
    const size_t limit = INT_MAX;
    return s.M <= limit && s.N <= limit && s.K <= limit && s.lda <= limit && s.ldb <= limit && s.ldc <= limit;
}

size_t ceil_div(size_t a, size_t b) {
    return (a + b - 1) / b;
}

// Rows [m0, m0 + m) and columns [n0, n0 + n) of the product, into C.
template <class T>
void product(const GemmShape& s, const T* A, const T* B, T* C, size_t m0, size_t m, size_t n0, size_t n) {
    T* c = C + m0 * s.ldc + n0;
    if (s.K == 0) {
        for (size_t i = 0; i < m; ++i)
            std::fill_n(c + i * s.ldc, n, T(0));
        return;
    }
    const T* a = s.trans_a ? A + m0 : A + m0 * s.lda;
    const T* b = s.trans_b ? B + n0 * s.ldb : B + n0;
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
        if (fits_blas(s)) {
            make_blas_serial();
            const auto ta = s.trans_a ? CblasTrans : CblasNoTrans;
            const auto tb = s.trans_b ? CblasTrans : CblasNoTrans;
            const auto M = static_cast<blasint>(m), N = static_cast<blasint>(n), K = static_cast<blasint>(s.K);
            const auto lda = static_cast<blasint>(s.lda), ldb = static_cast<blasint>(s.ldb),
                       ldc = static_cast<blasint>(s.ldc);
            if (m == 1) {
                // A row times B: the matrix-vector product streams B once.
                const blasint inc_a = s.trans_a ? lda : 1;
                const auto rows = s.trans_b ? N : K, cols = s.trans_b ? K : N;
                const auto tv = s.trans_b ? CblasNoTrans : CblasTrans;
                if constexpr (std::is_same_v<T, float>)
                    cblas_sgemv(CblasRowMajor, tv, rows, cols, 1.0f, b, ldb, a, inc_a, 0.0f, c, 1);
                else
                    cblas_dgemv(CblasRowMajor, tv, rows, cols, 1.0, b, ldb, a, inc_a, 0.0, c, 1);
            } else if (n == 1) {
                // op(A) times a column of B: the matrix-vector product, into a column of C.
                const blasint inc_b = s.trans_b ? 1 : ldb, inc_c = ldc;
                const auto rows = s.trans_a ? K : M, cols = s.trans_a ? M : K;
                if constexpr (std::is_same_v<T, float>)
                    cblas_sgemv(CblasRowMajor, ta, rows, cols, 1.0f, a, lda, b, inc_b, 0.0f, c, inc_c);
                else
                    cblas_dgemv(CblasRowMajor, ta, rows, cols, 1.0, a, lda, b, inc_b, 0.0, c, inc_c);
            } else if constexpr (std::is_same_v<T, float>) {
                warm_blas_buffers();
                cblas_sgemm(CblasRowMajor, ta, tb, M, N, K, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
            } else {
                cblas_dgemm(CblasRowMajor, ta, tb, M, N, K, 1.0, a, lda, b, ldb, 0.0, c, ldc);
            }
            return;
        }
    }
    reference::gemm<T>(s.trans_a, s.trans_b, m, n, s.K, a, s.lda, b, s.ldb, c, s.ldc);
}

// Rows [m0, m0 + m) and columns [n0, n0 + n) of C, with the epilogue.
template <class T>
void tile(const GemmShape& s, const T* A, const T* B, T* C, size_t m0, size_t m, size_t n0, size_t n,
          const Epilogue<T>& e) {
    if (m == 0 || n == 0)
        return;
    product(s, A, B, C, m0, m, n0, n);
    if (e.empty())
        return;
    const Epilogue<T> inner = before_residual(e);
    for (size_t i = 0; i < m; ++i) {
        T* row = C + (m0 + i) * s.ldc + n0;
        if (e.bias_per_row)
            apply_epilogue_row(row, n, e.bias ? e.bias + m0 + i : nullptr, inner);
        else
            apply_epilogue_columns(row, n, e.bias ? e.bias + n0 : nullptr, inner);
        if (e.residual)
            apply_epilogue_columns(row, n, e.residual + (m0 + i) * s.ldc + n0, e);
    }
}

// How each product of a batch is cut: enough tiles in all to keep the threads busy, none
// smaller than tile_min_work.
struct Tiling {
    size_t m_step = 1, n_step = 1, m_tiles = 1, n_tiles = 1;
    size_t tiles() const { return m_tiles * n_tiles; }
};

Tiling plan(const GemmShape& s, size_t count) {
    Tiling t;
    t.m_step = std::max<size_t>(s.M, 1);
    t.n_step = std::max<size_t>(s.N, 1);
    const size_t work = s.M * s.N * std::max<size_t>(s.K, 1);
    // A single row is bound by reading B: split over threads, each reads a piece of it.
    const size_t wanted = std::min(max_threads(), std::max<size_t>(1, work * count / tile_min_work));
    if (count >= wanted)
        return t;
    const size_t per_product = ceil_div(wanted, count);
    // Every tile packs the whole of the operand its cut does not divide: cutting rows repacks B,
    // cutting columns repacks A. The longer side is cut first, so the smaller operand is repacked.
    const size_t most_m_cuts = std::max<size_t>(1, s.M / row_step);
    const size_t most_n_cuts = std::max<size_t>(1, s.N / column_step);
    size_t m_cuts = 1, n_cuts = 1;
    if (s.M >= s.N) {
        m_cuts = std::min(per_product, most_m_cuts);
        n_cuts = std::min(ceil_div(per_product, m_cuts), most_n_cuts);
    } else {
        n_cuts = std::min(per_product, most_n_cuts);
        m_cuts = std::min(ceil_div(per_product, n_cuts), most_m_cuts);
    }
    t.m_step = ceil_div(ceil_div(s.M, m_cuts), row_step) * row_step;
    t.n_step = ceil_div(ceil_div(s.N, n_cuts), column_step) * column_step;
    t.m_tiles = ceil_div(s.M, t.m_step);
    t.n_tiles = ceil_div(s.N, t.n_step);
    return t;
}

// --- The f32 product over B in panels ----------------------------------------------------------

// The panel kernel for this processor: AVX-512 where usable, else AVX2.
const panels::Kernel& best_kernel() {
    return has_avx512() ? panels::avx512 : panels::avx2;
}

// The kernel whose panels B is prepared in for products of `s`'s shape. A narrow row (a
// classifier's last layer) takes AVX2's narrower panels, which it streams once: the BLAS's
// matrix-vector product runs along so few columns at a third of the speed (1 x 10 x 4096), and
// AVX-512's panels would be mostly zeros to read.
const panels::Kernel& kernel_to_prepare(const GemmShape& s) {
    return narrow_row(s) ? panels::avx2 : best_kernel();
}

// The kernel for panels of `width` columns (B prepared earlier, maybe under another cap).
const panels::Kernel& kernel_of_width(size_t width) {
    return width == panels::avx512.width ? panels::avx512 : panels::avx2;
}

size_t panels_of(const GemmShape& s, size_t width) {
    return ceil_div(s.N, width);
}

size_t panels_size(const GemmShape& s, size_t width) {
    return panels_of(s, width) * s.K * width;
}

// Panels [p0, p1) of op(B): panel p holds columns [p * width, (p + 1) * width), zero past N.
// Both forms read B in its own order: row by row across the panels, or for op(B) = B^T the
// panel's rows of B side by side.
// Rows [k0, k1) of the panels only, where given: a caller that lets B go as it is read takes B
// (K x N) in ranges of its rows.
void pack_panels(const GemmShape& s, const float* B, float* out, size_t width, size_t p0, size_t p1, size_t k0 = 0,
                 size_t k1 = SIZE_MAX) {
    const auto panel_at = [&](size_t p, size_t k) { return out + (p * s.K + k) * width; };
    const auto columns = [&](size_t p) { return std::min(width, s.N - p * width); };
    k1 = std::min(k1, s.K);
    if (s.trans_b) {
        for (size_t p = p0; p < p1; ++p)
            for (size_t k = k0; k < k1; ++k) {
                float* dst = panel_at(p, k);
                for (size_t j = 0; j < columns(p); ++j)
                    dst[j] = B[(p * width + j) * s.ldb + k];
                std::fill(dst + columns(p), dst + width, 0.0f);
            }
        return;
    }
    for (size_t k = k0; k < k1; ++k)
        for (size_t p = p0; p < p1; ++p) {
            float* dst = panel_at(p, k);
            std::copy_n(B + k * s.ldb + p * width, columns(p), dst);
            std::fill(dst + columns(p), dst + width, 0.0f);
        }
}

// K is taken in ranges of this many rows: a panel's slice of them (32 KB at 32 columns) stays in
// the first-level cache while the blocks of a chunk of rows pass over it.
constexpr size_t k_range = 256;
// Blocks that read A's rows in place take K whole, up to this many rows of a panel (512 KB at 32
// columns, within the second-level cache that the later blocks of rows read the slice from): each
// range costs every block a pass of storing its sums and reading them back, and restarts the
// panel's stream. 64 x 512 x 784 ran at 151-157 GFLOP/s in ranges of 256 against 162-170 whole.
constexpr size_t in_place_k_range = 4096;

// The range of K that in-place blocks take: K in equal ranges of at most in_place_k_range.
size_t in_place_depth(size_t K) {
    return ceil_div(K, ceil_div(K, in_place_k_range));
}
// Rows of A per chunk, a multiple of both kernels' blocks: their copy (96 KB per range of K)
// stays in the second-level cache while the item's panels pass over it.
constexpr size_t chunk_rows = 192;
// Columns of B per item at most: its slices for one range of K (512 KB) stay in that cache too.
constexpr size_t item_columns = 512;
// Floats of A copied at most once for all threads of a product (16 MB).
constexpr size_t shared_copy_max = size_t{1} << 22;
// Rows up to which B is read in place rather than copied into panels.
constexpr size_t in_place_max_rows = 96;

// Rows [0, n) of `src` (rows `ld` apart) for k [0, depth), each k's `n` values stored side by side
// at dst + k * rows. Eight rows go through the 8 x 8 register tiles of the AVX2 transposition
// (only the panel paths copy A, and they need AVX2), four more by four k through an SSE one; a
// scattered store per element would cost about as much as a product of few panels itself.
void transpose_rows(const float* src, size_t ld, size_t n, size_t depth, size_t rows, float* dst) {
    size_t i = n / 8 * 8;
    panels::transpose_avx2(src, ld, i, depth, dst, rows);
#ifdef __SSE2__
    for (; i + 4 <= n; i += 4) {
        const float* r = src + i * ld;
        size_t k = 0;
        for (; k + 4 <= depth; k += 4) {
            __m128 r0 = _mm_loadu_ps(r + k), r1 = _mm_loadu_ps(r + ld + k), r2 = _mm_loadu_ps(r + 2 * ld + k),
                   r3 = _mm_loadu_ps(r + 3 * ld + k);
            _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
            _mm_storeu_ps(dst + k * rows + i, r0);
            _mm_storeu_ps(dst + (k + 1) * rows + i, r1);
            _mm_storeu_ps(dst + (k + 2) * rows + i, r2);
            _mm_storeu_ps(dst + (k + 3) * rows + i, r3);
        }
        for (; k < depth; ++k)
            for (size_t j = 0; j < 4; ++j)
                dst[k * rows + i + j] = r[j * ld + k];
    }
#endif
    for (; i < n; ++i)
        for (size_t k = 0; k < depth; ++k)
            dst[k * rows + i] = src[i * ld + k];
}

// Rows [m0, m0 + count) and k [k0, k0 + depth) of op(A), copied in blocks of `rows` rows with the
// rows of each k adjacent (panels::Block::a).
void pack_rows(const GemmShape& s, const float* A, size_t m0, size_t count, size_t k0, size_t depth, size_t rows,
               float* out) {
    for (size_t b = 0; b < count; b += rows) {
        const size_t n = std::min(rows, count - b);
        float* dst = out + b * depth;
        if (s.trans_a) {
            for (size_t k = 0; k < depth; ++k)
                copy_short(A + (k0 + k) * s.lda + m0 + b, n, dst + k * rows);
        } else {
            transpose_rows(A + (m0 + b) * s.lda + k0, s.lda, n, depth, rows, dst);
        }
    }
}

// Where the kernel reads the panels of op(B): laid out (prepared or copied per call), or B's own
// rows in place, its last panel then laid out apart when N ends inside it.
struct PanelSource {
    const float* data;
    size_t k_step;               // floats between consecutive k of a panel
    size_t panel_step;           // floats between consecutive panels
    const float* last = nullptr;  // the last panel laid out, or null

    // Panel p from k0 on, and its k step.
    std::pair<const float*, size_t> at(size_t p, size_t k0, size_t count, size_t width) const {
        if (last && p + 1 == count)
            return {last + k0 * width, width};
        return {data + p * panel_step + k0 * k_step, k_step};
    }
};

PanelSource laid_out(const GemmShape& s, const float* panels, size_t width) {
    return {panels, width, s.K * width};
}

// A block of the kernel for the product's C and epilogue, its operands and range left to fill.
panels::Block block_of(const GemmShape& s, const Epilogue<float>& e) {
    panels::Block job{};
    job.ldc = s.ldc;
    job.bias_per_row = e.bias_per_row;
    job.activation = e.activation;
    job.low = e.low;
    job.high = e.high;
    return job;
}

// Runs `job` (its operands, range and extent filled) on C's block from row m and column n, then
// the activation the kernel leaves to stored values.
void run_at(panels::Block& job, void (*run)(const panels::Block&), const GemmShape& s, float* C,
            const Epilogue<float>& e, size_t m, size_t n) {
    job.c = C + m * s.ldc + n;
    job.bias = e.bias ? e.bias + (e.bias_per_row ? m : n) : nullptr;
    job.residual = e.residual ? e.residual + m * s.ldc + n : nullptr;
    run(job);
    if (job.finish && !in_registers(e.activation))
        for (size_t i = 0; i < job.row_count; ++i)
            apply_after(job.c + i * s.ldc, job.col_count, e.activation);
}

// The slice of laid-out panels an item takes after panel p's range from k0: the next panel's,
// or the first panel's from the next range; null where there is none or B is read in place.
const float* next_slice(const GemmShape& s, const PanelSource& source, size_t count, size_t width, size_t k0,
                        size_t p, size_t p0, size_t p1, size_t depth_step) {
    if (p + 1 >= p1 && k0 + depth_step >= s.K)
        return nullptr;
    const auto [panel, k_step] = p + 1 < p1 ? source.at(p + 1, k0, count, width) : source.at(p0, k0 + depth_step, count, width);
    return k_step == width ? panel : nullptr;
}

// Rows [m0, m0 + m_count) of C from panels [p0, p1), over every range of K. `rows_at(k0, depth)`
// gives the rows' copy for that range (blocks of kernel.rows rows, depth apart), or with `a_row`
// the rows' first k in A itself (rows a_row floats apart).
template <class RowsAt>
void panel_item(const GemmShape& s, RowsAt&& rows_at, const PanelSource& source, float* C,
                const Epilogue<float>& e, const panels::Kernel& kernel, size_t m0, size_t m_count, size_t p0,
                size_t p1, size_t a_row = 0) {
    const size_t width = kernel.width, count = panels_of(s, width);
    const size_t depth_step = a_row ? in_place_depth(s.K) : k_range;
    for (size_t k0 = 0; k0 < s.K; k0 += depth_step) {
        const size_t depth = std::min(depth_step, s.K - k0);
        const float* a = rows_at(k0, depth);
        panels::Block job = block_of(s, e);
        job.K = depth;
        job.a_row = a_row;
        job.accumulate = k0 > 0;
        job.finish = k0 + depth == s.K;
        for (size_t p = p0; p < p1; ++p) {
            const size_t n0 = p * width;
            std::tie(job.b, job.b_step) = source.at(p, k0, count, width);
            job.col_count = std::min(width, s.N - n0);
            const float* next = next_slice(s, source, count, width, k0, p, p0, p1, depth_step);
            for (size_t r = 0; r < m_count; r += kernel.rows) {
                job.a = a + r * (a_row ? a_row : depth);
                job.row_count = std::min(kernel.rows, m_count - r);
                // A laid-out panel's slice stays near (in the first-level cache, or the second for
                // a long range) for the blocks after its first; B's own rows, a stride apart, may not.
                job.b_in_cache = r > 0 && job.b_step == width;
                // The first block reads the panel from afar; the others ask for the next slice,
                // each a share as large as its share of their rows (of their time), so that the
                // requests spread evenly and the next panel's first block finds its slice near.
                job.ahead = nullptr;
                if (next && r > 0) {
                    const size_t later_rows = m_count - kernel.rows;
                    job.ahead = next + (r - kernel.rows) * depth / later_rows * width;
                    job.ahead_step = ceil_div(width * job.row_count, later_rows);
                }
                run_at(job, kernel.run, s, C, e, m0 + r, n0);
            }
        }
    }
}

// Rows up to which a product over prepared panels streams each panel once (a decode step's
// single row, a small batch): B is read once from memory and A's few rows stay in cache.
constexpr size_t stream_max_rows = 8;
// Multiply-adds per thread at least for those (for one row, 128 KB of B). A part keeps to one
// thread from call to call (parallel_parts), so where a model's weights fit the cores' caches
// together each thread finds its slice in its own cache: more threads then read more of the
// weights at that cache's speed, and a thread is worth less work than where B comes from memory.
constexpr size_t stream_min_work = size_t{1} << 15;

// C = epilogue(op(A) * B) for at most stream_max_rows rows, each panel of B streamed once over
// the whole of K. A is read where it lies (a single row; transposed A, its rows of one k adjacent;
// each row's ks where the kernel reads rows in place), else copied once with the rows of each k
// adjacent. The threads take ranges of panels, a thread per stream_min_work multiply-adds; few
// rows stream two panels at once where a range has two left.
void streamed_product(const GemmShape& s, const float* A, const PanelSource& source, float* C,
                      const Epilogue<float>& e, const panels::Kernel& kernel) {
    const size_t step = std::min(s.M, kernel.rows);
    const bool rows_in_place = !s.trans_a && s.M > 1 && kernel.stream_rows_in_place;
    const bool copied = !s.trans_a && s.M > 1 && !rows_in_place;
    ScratchLease<float> copy(copied ? ceil_div(s.M, step) * step * s.K : 0);
    if (copied)
        pack_rows(s, A, 0, s.M, 0, s.K, step, copy.data());
    const size_t width = kernel.width, count = panels_of(s, width);
    const size_t parts = std::min({max_threads(), count, std::max<size_t>(1, s.M * s.N * s.K / stream_min_work)});
    const bool pairs = s.M <= kernel.stream_pair_rows;
    parallel_parts(parts, [&](size_t part) {
        panels::Block job = block_of(s, e);
        job.K = s.K;
        job.finish = true;
        job.a_row = rows_in_place ? s.lda : 0;
        job.a_step = s.trans_a ? s.lda : copied ? step : 1;
        const auto [p0, p1] = even_range(part, parts, count);
        for (size_t p = p0, taken = 1; p < p1; p += taken) {
            const size_t n0 = p * width;
            std::tie(job.b, job.b_step) = source.at(p, 0, count, width);
            taken = pairs && p + 1 < p1 ? 2 : 1;
            job.b_pair = taken == 2 ? source.at(p + 1, 0, count, width).first : nullptr;
            job.col_count = std::min(taken * width, s.N - n0);
            for (size_t m0 = 0; m0 < s.M; m0 += step) {
                job.a = s.trans_a ? A + m0 : copied ? copy.data() + m0 * s.K : A + m0 * s.lda;
                job.row_count = std::min(step, s.M - m0);
                run_at(job, kernel.stream, s, C, e, m0, n0);
            }
        }
    });
}

// Whether the blocks read A's rows where they lie rather than a copy. In place spares the copy, and
// on several threads the wait for the shared copy and the reading of the parts of it that other
// cores wrote. Not for transposed A (a block's broadcasts would read a line per k), nor for rows
// a multiple of 4 KB apart: those all fall in the same sets of the first-level cache and evict
// each other while the blocks pass over a range of K (128 x 768 x 3072 on two threads 6 % slower).
bool reads_rows_in_place(const GemmShape& s) {
    constexpr size_t page_floats = 1024;
    return !s.trans_a && s.lda % page_floats != 0;
}

// Elementary operations per copied element of A: a scattered load and store.
constexpr size_t pack_cost = 4;

// Op(A) copied once, by all threads, into the layout of PreparedA: blocks of `rows` rows per range
// of K, the ranges `rounded` rows apart.
void copy_rows_once(const GemmShape& s, const float* A, size_t rows, size_t rounded, float* copy) {
    const size_t blocks = rounded / rows, ranges = ceil_div(s.K, k_range);
    parallel_for(blocks * ranges, grain_for(rows * std::min(k_range, s.K) * pack_cost), [&](size_t begin, size_t end) {
        for (size_t unit = begin; unit < end; ++unit) {
            const size_t m0 = unit % blocks * rows, k0 = unit / blocks * k_range;
            const size_t depth = std::min(k_range, s.K - k0);
            pack_rows(s, A, m0, std::min(rows, s.M - m0), k0, depth, rows, copy + k0 * rounded + m0 * depth);
        }
    });
}

// Items of a product: `rows` cuts of the rows' blocks by `groups` groups of panels.
struct ItemCut {
    size_t rows, groups;
};

// Share of the threads' time that an item cut fills, in parts per thousand: items go round the
// threads, each round as long as the largest item (the cuts are even, so sizes differ by one).
size_t filled_share(ItemCut cut, size_t threads, size_t blocks, size_t panels) {
    const size_t rounds = ceil_div(cut.rows * cut.groups, threads);
    const size_t largest = ceil_div(blocks, cut.rows) * ceil_div(panels, cut.groups);
    return blocks * panels * 1000 / (rounds * threads * largest);
}

// Row cuts and groups, each from the given count up to less than twice as many (and at most the
// blocks or panels there are), that fill the threads' rounds best, the fewest items among equals:
// 1024 rows by 24 panels on eight threads as eight chunks by three groups (three full rounds)
// rather than six by three, whose third round would leave six threads waiting; 128 rows by 72
// panels as 24 groups of 3 rather than 18 of 4 (a third round of two items). More items read A
// and the panels more often, so a cut must fill a twentieth more than the given one to replace it.
ItemCut even_rounds(ItemCut first, size_t threads, size_t blocks, size_t panels) {
    if (threads <= 1)
        return first;
    constexpr size_t margin = 50;
    ItemCut best = first;
    size_t best_filled = filled_share(first, threads, blocks, panels) + margin;
    for (size_t rows = first.rows; rows < 2 * first.rows && rows <= blocks; ++rows)
        for (size_t groups = first.groups; groups < 2 * first.groups && groups <= panels; ++groups) {
            const ItemCut cut{rows, groups};
            const size_t filled = filled_share(cut, threads, blocks, panels);
            if (filled > best_filled || (filled == best_filled && rows * groups < best.rows * best.groups)) {
                best = cut;
                best_filled = filled;
            }
        }
    return best;
}

// C = epilogue(op(A) * B) over B in panels. Items are (chunk of rows, group of panels), taken by
// the threads as they come free (a static part per thread waits for the slowest one, which a
// busy machine or a wide cut makes slower than the others); within one, each range of K reads the
// chunk's A (in place, prepared, copied once for all items, or copied by the item) and passes
// every panel of the group over it. Consecutive items share their group, whose panels stay in
// cache from one to the next.
void panel_product(const GemmShape& s, const float* A, const PanelSource& source, float* C,
                   const Epilogue<float>& e, const panels::Kernel& kernel, bool serial = false,
                   const PreparedA* prepared_a = nullptr, size_t first_row = 0) {
    if (s.M == 0)
        return;  // no rows to cut into chunks
    if (prepared_a && prepared_a->rows() != kernel.rows)
        prepared_a = nullptr;  // made under another cap of the instruction set
    const size_t width = kernel.width, count = panels_of(s, width);
    // Chunks of equal size in whole blocks: 196 rows as 96 and 100 rather than 192 and 4, which
    // would pass every panel through the core again for 4 rows; 1024 rows as 168 to 180 rather
    // than five of 180 and one of 124, which leaves threads waiting at the end.
    const size_t chunks = ceil_div(s.M, chunk_rows), blocks = ceil_div(s.M, kernel.rows);
    const size_t threads = serial ? 1 : std::min(max_threads(), std::max<size_t>(1, s.M * s.N * s.K / panels::thread_min_work));
    // A single chunk, or fewer chunks than threads: the items below would copy a chunk of A again
    // for every group of panels (on one thread too); copying A once for all of them costs less.
    const size_t rounded = blocks * kernel.rows;
    const bool in_place = !prepared_a && reads_rows_in_place(s);
    const bool copy_once = !prepared_a && !in_place &&
                           ((chunks == 1 && !serial) || (threads > 1 && chunks < threads && rounded * s.K <= shared_copy_max));
    ScratchLease<float> shared_copy(copy_once ? rounded * s.K : 0);
    if (copy_once)
        copy_rows_once(s, A, kernel.rows, rounded, shared_copy.data());
    // Fewer panels than threads: the rows are cut further, so that every thread has an item.
    const size_t rows_wanted = std::max(chunks, std::min(blocks, threads / count));
    // Groups as large as the cache allows, smaller while the threads would lack items.
    size_t group = std::max<size_t>(1, item_columns / width);
    while (group > 1 && rows_wanted * ceil_div(count, group) < 2 * threads)
        group = ceil_div(group, 2);
    // Cuts of equal size too: 24 panels as two groups of 12, not 16 and 8, whose items would end
    // unevenly on four threads (the last round held up by the larger).
    const ItemCut cut = even_rounds({rows_wanted, ceil_div(count, group)}, threads, blocks, count);
    const size_t row_cuts = cut.rows, groups = cut.groups;
    const size_t chunk = ceil_div(blocks, row_cuts) * kernel.rows;
    const size_t item_work = std::min(chunk, s.M) * ceil_div(count, groups) * width * s.K;
    const size_t grain = item_work >= panels::thread_min_work ? 1 : panels::thread_min_work / std::max<size_t>(item_work, 1);
    const auto body = [&](size_t begin, size_t end) {
        ScratchLease<float> rows_copy(prepared_a || in_place || copy_once ? 0 : chunk * std::min(k_range, s.K));
        for (size_t item = begin; item < end; ++item) {
            const auto [b0, b1] = even_range(item % row_cuts, row_cuts, blocks);
            const size_t m0 = b0 * kernel.rows, m_count = std::min(s.M, b1 * kernel.rows) - m0;
            const auto [p0, p1] = even_range(item / row_cuts, groups, count);
            const auto rows_at = [&](size_t k0, size_t depth) {
                if (in_place)
                    return A + m0 * s.lda + k0;
                if (prepared_a)
                    return prepared_a->at(first_row + m0, k0, depth);
                if (copy_once)
                    return static_cast<const float*>(shared_copy.data() + k0 * rounded + m0 * depth);
                pack_rows(s, A, m0, m_count, k0, depth, kernel.rows, rows_copy.data());
                return static_cast<const float*>(rows_copy.data());
            };
            panel_item(s, rows_at, source, C, e, kernel, m0, m_count, p0, p1, in_place ? s.lda : 0);
        }
    };
    if (serial)
        body(0, row_cuts * groups);
    else
        parallel_for(row_cuts * groups, grain, body);
}

// The product over B laid out here, on the calling thread alone or split over the threads.
void packed_product(const GemmShape& s, const float* A, const float* B, float* C, const Epilogue<float>& e,
                    bool serial, const PreparedA* prepared_a = nullptr, size_t first_row = 0) {
    const panels::Kernel& kernel = best_kernel();
    if (!s.trans_b && s.M <= in_place_max_rows) {
        // Few rows share each panel: reading B's rows in place beats copying them.
        const size_t count = panels_of(s, kernel.width);
        PanelSource source{B, s.ldb, kernel.width};
        ScratchLease<float> last(s.N % kernel.width ? s.K * kernel.width : 0);
        if (s.N % kernel.width) {
            pack_panels(s, B, last.data() - (count - 1) * s.K * kernel.width, kernel.width, count - 1, count);
            source.last = last.data();
        }
        panel_product(s, A, source, C, e, kernel, serial, prepared_a, first_row);
        return;
    }
    ScratchLease<float> packed(panels_size(s, kernel.width));
    const size_t count = panels_of(s, kernel.width);
    if (serial)
        pack_panels(s, B, packed.data(), kernel.width, 0, count);
    else
        parallel_for(count, grain_for(s.K * kernel.width), [&](size_t begin, size_t end) {
            pack_panels(s, B, packed.data(), kernel.width, begin, end);
        });
    panel_product(s, A, laid_out(s, packed.data(), kernel.width), C, e, kernel, serial, prepared_a, first_row);
}

// Rows for which the panels beat the BLAS. Without prepared panels B is laid out on every call,
// which pays from a few dozen rows (below, the BLAS's own products, a matrix-vector one for a
// single row, read B only once); with them, from one row (few rows stream the panels once).
// Beyond some hundreds of rows the BLAS's blocking for the larger caches wins (at 2048 rows, 150
// against 110 GFLOP/s per core), where it has B to read.
constexpr size_t panel_min_rows = 32;
constexpr size_t panel_max_rows = 512;
constexpr size_t prepared_max_rows = 1024;
// On one thread (the tiles of a convolution) the copy of B is shared by fewer rows.
constexpr size_t serial_panel_min_rows = 8;

bool panels_fit(const GemmShape& s) {
    return has_avx2_fma() && s.K > 0;
}

// Whether gemm() runs the panel kernel on a product of this shape, given B laid out or not. Fewer
// columns than a panel would leave most of the kernel's lanes empty.
bool panels_chosen(const GemmShape& s, bool prepared) {
    if (prepared && narrow_row(s))
        return panels_fit(s);
    return panels_fit(s) && s.N >= best_kernel().width &&
           (prepared ? s.M <= prepared_max_rows : s.M >= panel_min_rows && s.M <= panel_max_rows);
}

}  // namespace

bool narrow_row(const GemmShape& shape) {
    return shape.M == 1 && shape.N > panels::avx2.width / 2 && shape.N <= panels::avx2.width;
}

bool reads_prepared_alone(const GemmShape& shape) {
    return panels_chosen(shape, true);
}

void unpack_b(const PreparedB& prepared, const GemmShape& s, float* B) {
    QX_ASSERT(prepared.matches(s), "The prepared matrix was made for a product of another size");
    const size_t width = prepared.width();
    parallel_for(panels_of(s, width), grain_for(s.K * width), [&](size_t begin, size_t end) {
        for (size_t p = begin; p < end; ++p) {
            const size_t columns = std::min(width, s.N - p * width);
            for (size_t k = 0; k < s.K; ++k) {
                const float* src = prepared.data() + (p * s.K + k) * width;
                for (size_t j = 0; j < columns; ++j) {
                    const size_t n = p * width + j;
                    B[s.trans_b ? n * s.ldb + k : k * s.ldb + n] = src[j];
                }
            }
        }
    });
}

namespace {

constexpr size_t cache_line = 64;
constexpr size_t large_page = size_t{2} << 20;

std::align_val_t panels_alignment(size_t bytes) {
    return std::align_val_t{bytes < large_page ? cache_line : large_page};
}

}  // namespace

// A product of one row reads its weights once per call, straight from memory: on 4 KB pages each
// page costs a translation and the hardware's prefetching stops at its end, which held one core to
// 9-11 GB/s where 2 MB pages give 13-15 (docs/performance.md). The whole large pages of a block
// are asked for before its first write, which then faults them in large; the tail keeps small
// pages rather than take a large one mostly empty.
void* allocate_panels(size_t bytes) {
    void* panels = ::operator new(bytes, panels_alignment(bytes));
#ifdef MADV_HUGEPAGE
    if (bytes >= large_page)
        madvise(panels, bytes / large_page * large_page, MADV_HUGEPAGE);
#endif
    return panels;
}

void free_panels(void* panels, size_t bytes) {
    ::operator delete(panels, panels_alignment(bytes));
}

PreparedB::PreparedB(const GemmShape& shape, const float* B)
    : m_K(shape.K),
      m_N(shape.N),
      m_width(kernel_to_prepare(shape).width),
      m_panels(panels_size(shape, m_width)) {
    parallel_for(panels_of(shape, m_width), grain_for(shape.K * m_width), [&](size_t begin, size_t end) {
        pack_panels(shape, B, m_panels.data(), m_width, begin, end);
    });
}

namespace {

// Hands the whole pages of [begin, begin + bytes) back to the system; they read as zeros after.
void release_pages(const void* begin, size_t bytes) {
#ifdef MADV_DONTNEED
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t from = (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
    const uintptr_t to = (reinterpret_cast<uintptr_t>(begin) + bytes) / page * page;
    if (to > from)
        madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
#else
    static_cast<void>(begin);
    static_cast<void>(bytes);
#endif
}

// Rows of B (K x N) per item where B is let go of as it is read: about 1 MB of them.
size_t release_rows(const GemmShape& s) {
    return std::max<size_t>(1, (size_t{1} << 18) / std::max<size_t>(s.ldb, 1));
}

}  // namespace

PreparedB::PreparedB(const GemmShape& shape, float* B, Consume)
    : m_K(shape.K),
      m_N(shape.N),
      m_width(kernel_to_prepare(shape).width),
      m_panels(panels_size(shape, m_width)) {
    const size_t panels = panels_of(shape, m_width);
    if (shape.trans_b) {  // a panel's columns are consecutive rows of B
        parallel_for(panels, grain_for(shape.K * m_width), [&](size_t begin, size_t end) {
            for (size_t p = begin; p < end; ++p) {
                pack_panels(shape, B, m_panels.data(), m_width, p, p + 1);
                const size_t first = p * m_width, last = std::min(first + m_width, shape.N);
                release_pages(B + first * shape.ldb, ((last - first - 1) * shape.ldb + shape.K) * sizeof(float));
            }
        });
        return;
    }
    const size_t rows = release_rows(shape), ranges = ceil_div(shape.K, rows);
    parallel_for(ranges, grain_for(rows * shape.N), [&](size_t begin, size_t end) {
        for (size_t range = begin; range < end; ++range) {
            const size_t k0 = range * rows, k1 = std::min(k0 + rows, shape.K);
            pack_panels(shape, B, m_panels.data(), m_width, 0, panels, k0, k1);
            release_pages(B + k0 * shape.ldb, ((k1 - k0 - 1) * shape.ldb + shape.N) * sizeof(float));
        }
    });
}

PreparedA::PreparedA(const GemmShape& shape)
    : m_M(shape.M),
      m_K(shape.K),
      m_rows(best_kernel().rows),
      m_rounded(ceil_div(shape.M, m_rows) * m_rows),
      m_blocks(new float[m_rounded * shape.K]) {}

PreparedA::PreparedA(const GemmShape& shape, const float* A) : PreparedA(shape) {
    // Blocks of rows of each range of K in parallel, a chunk of them per item.
    const size_t chunks = ceil_div(shape.M, chunk_rows), ranges = ceil_div(shape.K, k_range);
    parallel_for(ranges * chunks, grain_for(chunk_rows * k_range), [&](size_t begin, size_t end) {
        for (size_t item = begin; item < end; ++item) {
            const size_t k0 = item / chunks * k_range, m0 = item % chunks * chunk_rows;
            const size_t depth = std::min(k_range, shape.K - k0);
            pack_rows(shape, A, m0, std::min(chunk_rows, shape.M - m0), k0, depth, m_rows,
                      m_blocks.get() + k0 * m_rounded + m0 * depth);
        }
    });
}

void PreparedA::fill(const GemmShape& shape, const float* A, size_t m0, size_t count, size_t k0, size_t depth) {
    QX_ASSERT(matches(shape) && m0 % m_rows == 0 && m0 + count <= m_M && k0 % k_range == 0,
              "The prepared matrix was made for a product of another size");
    const size_t k_end = m_K - k0 < depth ? m_K : k0 + depth;
    for (size_t k = k0; k < k_end; k += k_range) {
        const size_t range = std::min(k_range, m_K - k);
        pack_rows(shape, A, m0, count, k, range, m_rows, m_blocks.get() + k * m_rounded + m0 * range);
    }
}

size_t PreparedA::depth_step() {
    return k_range;
}

void PreparedA::unpack(float* A) const {
    for (size_t k0 = 0; k0 < m_K; k0 += k_range) {
        const size_t depth = std::min(k_range, m_K - k0);
        for (size_t m = 0; m < m_M; ++m) {
            const float* block = at(m / m_rows * m_rows, k0, depth) + m % m_rows;
            for (size_t k = 0; k < depth; ++k)
                A[m * m_K + k0 + k] = block[k * m_rows];
        }
    }
}

std::shared_ptr<const PreparedA> prepare_a(const GemmShape& shape, const float* A) {
    if (!has_avx2_fma())
        return nullptr;
    return std::make_shared<const PreparedA>(shape, A);
}

std::shared_ptr<const PreparedB> prepare_b(const GemmShape& shape, const float* B) {
    if (!has_avx2_fma())
        return nullptr;
    return std::make_shared<const PreparedB>(shape, B);
}

std::shared_ptr<const PreparedB> prepare_b_consuming(const GemmShape& shape, float* B) {
    if (!has_avx2_fma())
        return nullptr;
    return std::make_shared<const PreparedB>(shape, B, PreparedB::consume);
}

template <class T>
void gemm_serial(const GemmShape& shape, const T* A, const T* B, T* C, const Epilogue<T>& e,
                 const PreparedA* prepared_a, size_t first_row) {
    if constexpr (std::is_same_v<T, float>) {
        if (prepared_a)
            QX_ASSERT(prepared_a->matches(shape, first_row), "The prepared matrix was made for a product of another size");
        // With A laid out already, the copy of B per call is all that is left beside the kernel. A
        // single column (a 1x1 convolution of a 1x1 image) would fill one lane of the panels, but
        // takes them where A was let go of.
        const bool rows_fit = prepared_a || (shape.M >= serial_panel_min_rows && shape.M <= panel_max_rows);
        if (panels_fit(shape) && rows_fit && (shape.N > 1 || !A)) {
            packed_product(shape, A, B, C, e, true, prepared_a, first_row);
            return;
        }
    }
    tile(shape, A, B, C, 0, shape.M, 0, shape.N, e);
}

template <class T>
void gemm_batch(const GemmShape& s, size_t count, const T* const* A, const T* const* B, T* const* C,
                const Epilogue<T>& e) {
    QX_ASSERT(!e.residual || count <= 1, "A batch of several products takes no residual");
    if (count == 0 || s.M == 0 || s.N == 0)
        return;
    const Tiling t = plan(s, count);
    const auto run = [&](size_t k) {
        const size_t i = k / t.tiles(), mt = k % t.tiles() / t.n_tiles, nt = k % t.n_tiles;
        const size_t m0 = mt * t.m_step, n0 = nt * t.n_step;
        tile(s, A[i], B[i], C[i], m0, std::min(t.m_step, s.M - m0), n0, std::min(t.n_step, s.N - n0), e);
    };
    // A tile per thread at most, each a task of its own.
    if (count * t.tiles() <= max_threads()) {
        parallel_parts(count * t.tiles(), run);
        return;
    }
    const size_t tile_work = std::min(t.m_step, s.M) * std::min(t.n_step, s.N) * std::max<size_t>(s.K, 1);
    parallel_for(count * t.tiles(), std::max<size_t>(1, tile_min_work / tile_work), [&](size_t begin, size_t end) {
        for (size_t k = begin; k < end; ++k)
            run(k);
    });
}

namespace detail {

void gemm(const GemmShape& s, const float* A, const float* B, float* C, const Epilogue<float>& e,
          const PreparedB* prepared, GemmAlgorithm algorithm, const PreparedA* prepared_a) {
    if (s.M == 0 || s.N == 0)
        return;
    if (prepared)
        QX_ASSERT(prepared->matches(s), "The prepared matrix was made for a product of another size");
    // Without B the prepared panels are all there is to read. A narrow row pays only on the narrow
    // panels, not on panels prepared for other rows.
    const bool prepared_for_it = prepared && (!narrow_row(s) || prepared->width() == kernel_to_prepare(s).width);
    if (algorithm == GemmAlgorithm::automatic)
        algorithm = (prepared && !B) || panels_chosen(s, prepared_for_it) ? GemmAlgorithm::panels
                                                                          : GemmAlgorithm::blas;
    if (algorithm != GemmAlgorithm::panels || !panels_fit(s)) {
        gemm_batch(s, 1, &A, &B, &C, e);
        return;
    }
    if (prepared) {
        const panels::Kernel& kernel = kernel_of_width(prepared->width());
        const PanelSource source = laid_out(s, prepared->data(), kernel.width);
        if (s.M <= stream_max_rows && !prepared_a)
            streamed_product(s, A, source, C, e, kernel);
        else
            panel_product(s, A, source, C, e, kernel, false, prepared_a);
        return;
    }
    packed_product(s, A, B, C, e, false, prepared_a);
}

void gemm_serial_columns(const GemmShape& s, const float* A, const PreparedB& prepared, size_t n0, float* C,
                         const Epilogue<float>& e, const PreparedA* prepared_a, size_t first_row, size_t k0) {
    const panels::Kernel& kernel = kernel_of_width(prepared.width());
    QX_ASSERT(n0 % kernel.width == 0 && k0 + s.K <= prepared.K() && n0 + s.N <= prepared.N(),
              "The prepared matrix was made for a product of another size");
    if (s.M == 0 || s.N == 0)
        return;
    const size_t panel_floats = prepared.K() * kernel.width;
    const PanelSource source{prepared.data() + n0 / kernel.width * panel_floats + k0 * kernel.width, kernel.width,
                             panel_floats};
    if (prepared_a)
        QX_ASSERT(prepared_a->matches(s, first_row), "The prepared matrix was made for a product of another size");
    panel_product(s, A, source, C, e, kernel, true, prepared_a, first_row);
}

}  // namespace detail

template <class T>
void gemm(const GemmShape& shape, const T* A, const T* B, T* C, const Epilogue<T>& e, const PreparedB* prepared) {
    if constexpr (std::is_same_v<T, float>)
        detail::gemm(shape, A, B, C, e, prepared, detail::GemmAlgorithm::automatic);
    else
        gemm_batch(shape, 1, &A, &B, &C, e);
}

#define QX_INSTANTIATE_GEMM(T)                                                                          \
    template void gemm<T>(const GemmShape&, const T*, const T*, T*, const Epilogue<T>&, const PreparedB*); \
    template void gemm_serial<T>(const GemmShape&, const T*, const T*, T*, const Epilogue<T>&,          \
                                 const PreparedA*, size_t);                                                 \
    template void gemm_batch<T>(const GemmShape&, size_t, const T* const*, const T* const*, T* const*,  \
                                const Epilogue<T>&);

QX_INSTANTIATE_GEMM(float)
QX_INSTANTIATE_GEMM(double)
QX_INSTANTIATE_GEMM(int32_t)
QX_INSTANTIATE_GEMM(int64_t)

#undef QX_INSTANTIATE_GEMM

}  // namespace qx::kernels
