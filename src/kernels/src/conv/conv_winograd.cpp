#include "conv_winograd.hpp"

#include <algorithm>
#include <array>

#include "gemm/gemm_panels.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/cpu_features.hpp"
#include "scratch.hpp"

// The transforms run over eight tiles at a time in AVX2's vectors; the product runs on the panel
// kernel, which needs AVX2 and FMA anyway.
#include "isa/simd_avx2.inl"
#include "isa/simd_vector.inl"

namespace qx::kernels::winograd {

namespace {

using reference::ConvGeometry;

size_t ceil_div(size_t a, size_t b) {
    return (a + b - 1) / b;
}

// Tiles of a block share one product per point: the block's transformed data and results
// (16 x (in + out channels) floats per tile) stay within the second-level cache (2 MB), and hold
// whole panels of the product where the image has them: the product of 64 channels by 112 tiles
// ran at 77 GFLOP/s, by 224 at 125.
constexpr size_t block_floats = size_t{1} << 19;
constexpr size_t panel = 32;

// The product's kernel under the present cap of the instruction set.
const panels::Kernel& panel_kernel() {
    return has_avx512() ? panels::avx512 : panels::avx2;
}

// A point's transformed filters (output x input channels, row-major) as the product's B, for the
// tiles on its rows: op(B) is their transpose.
GemmShape filters_as_b(size_t out, size_t in) {
    return {false, true, 0, out, in, 0, in, 0};
}

// The 4x4 transform of a 3x3 filter, G g G^T with G = [1 0 0; .5 .5 .5; .5 -.5 .5; 0 0 1].
void transform_filter(const float* f, float* u) {
    float rows[4][3];
    for (size_t j = 0; j < 3; ++j) {
        const float a = f[j], b = f[3 + j], c = f[6 + j];
        rows[0][j] = a;
        rows[1][j] = 0.5f * (a + b + c);
        rows[2][j] = 0.5f * (a - b + c);
        rows[3][j] = c;
    }
    for (size_t i = 0; i < 4; ++i) {
        const float a = rows[i][0], b = rows[i][1], c = rows[i][2];
        u[i * 4 + 0] = a;
        u[i * 4 + 1] = 0.5f * (a + b + c);
        u[i * 4 + 2] = 0.5f * (a - b + c);
        u[i * 4 + 3] = c;
    }
}

// The taps of a 3x3 filter that its transform copies unchanged, as (point, tap), and the others.
constexpr std::array<std::pair<size_t, size_t>, 4> corners{{{0, 0}, {3, 2}, {12, 6}, {15, 8}}};
constexpr std::array<size_t, 5> rounded_taps{1, 3, 4, 5, 7};

// Where a block's tiles lie: tile t covers outputs (2 (t / across), 2 (t % across)) and the two
// after along each axis.
struct Tiling {
    size_t across, down, count;

    explicit Tiling(const ConvGeometry& g)
        : across(ceil_div(g.out[2], 2)),
          down(ceil_div(g.out[1], 2)),
          count(across * down) {}

    // f(tile row, first tile of the row, past-the-last, position of the first in the block) for
    // the rows of tiles [t0, t1).
    template <class F>
    void rows(size_t t0, size_t t1, F&& f) const {
        for (size_t t = t0; t < t1;) {
            const size_t row = t / across, x0 = t % across, x1 = std::min(across, x0 + (t1 - t));
            f(row, x0, x1, t - t0);
            t += x1 - x0;
        }
    }
};

// Asks for the lines of count floats from p. The planes of consecutive channels lie a page or
// more apart, where the processor's own prefetch does not follow: the transforms ask for the next
// channel's rows while they work on one.
inline void fetch(const float* p, size_t count) {
    for (size_t i = 0; i < count; i += 16)
        _mm_prefetch(reinterpret_cast<const char*>(p + i), _MM_HINT_T0);
}

// Columns [col, col + 2 lanes) of a data row (null: a row of the padding) split into its even and
// odd columns, zero where they fall outside the row's `width`.
inline void load_split(const float* row, int64_t col, int64_t width, vf& even, vf& odd) {
    if (!row) {
        even = odd = vzero();
        return;
    }
    vf half[2];
    if (col >= 0 && col + static_cast<int64_t>(2 * lanes) <= width) {
        half[0] = vload(row + col);
        half[1] = vload(row + col + lanes);
    } else {
        const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
        for (size_t h = 0; h < 2; ++h) {
            const int64_t at = col + static_cast<int64_t>(h * lanes);
            // Lanes at - 1 < i + at < width, that is, the columns that exist.
            const __m256i column = _mm256_add_epi32(index, _mm256_set1_epi32(static_cast<int32_t>(at)));
            const __m256i inside =
                _mm256_and_si256(_mm256_cmpgt_epi32(column, _mm256_set1_epi32(-1)),
                                 _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int32_t>(width)), column));
            half[h] = _mm256_maskload_ps(row + at, inside);
        }
    }
    // Pairs of lanes in the order 0 2 1 3 after the shuffles: [0 2 4 6 8 10 12 14], [1 3 .. 15].
    even = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(half[0], half[1], 0x88)), 0xd8));
    odd = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(half[0], half[1], 0xdd)), 0xd8));
}

// Floats of each half of a split data row: the across + 1 even (odd) columns of a whole row of
// tiles with its padding, in whole vectors, and a vector more for the loads one column on.
size_t split_floats(size_t across) {
    return (ceil_div(across + 1, lanes) + 1) * lanes;
}

// Padded data row r (counted from the top padding) of one channel's plane, split: its even
// columns from `split`, its odd ones `half` floats on.
void split_row(const float* plane, const ConvGeometry& g, const Tiling& tiling, size_t r, float* split,
               size_t half) {
    const int64_t row = static_cast<int64_t>(r) - g.pad_begin[1];
    const int64_t width = static_cast<int64_t>(g.in[2]);
    const float* src = row >= 0 && row < static_cast<int64_t>(g.in[1]) ? plane + row * width : nullptr;
    for (size_t x = 0; x <= tiling.across; x += lanes) {
        vf even, odd;
        load_split(src, static_cast<int64_t>(2 * x) - g.pad_begin[2], width, even, odd);
        vstore(split + x, even);
        vstore(split + half + x, odd);
    }
}

// B^T d B of the tiles [x0, x1) of one row of tiles, B^T = [1 0 -1 0; 0 1 1 0; 0 -1 1 0; 0 1 0 -1],
// from the tile row's four data rows split (split_row, `half` floats between a row's even and odd
// columns): tile x reads columns 2x .. 2x + 3, that is, even[x], odd[x], even[x + 1], odd[x + 1].
// Point p of tile x to v[p * point_step + x - x0].
void transform_data(const float* const (&rows)[4], size_t half, size_t x0, size_t x1, float* v, size_t point_step) {
    const size_t n = x1 - x0;
    for (size_t x = 0; x < n; x += lanes) {
        const Part count = part(n - x);
        // Down the columns first: rows d0 - d2, d1 + d2, d2 - d1, d1 - d3, for each of the four.
        const auto down = [&](size_t at, vf(&t)[4]) {
            const vf d0 = vload(rows[0] + at), d1 = vload(rows[1] + at), d2 = vload(rows[2] + at),
                    d3 = vload(rows[3] + at);
            t[0] = _mm256_sub_ps(d0, d2);
            t[1] = _mm256_add_ps(d1, d2);
            t[2] = _mm256_sub_ps(d2, d1);
            t[3] = _mm256_sub_ps(d1, d3);
        };
        vf a[4], b[4], c[4], e[4];
        down(x0 + x, a);
        down(half + x0 + x, b);
        down(x0 + x + 1, c);
        down(half + x0 + x + 1, e);
        for (size_t i = 0; i < 4; ++i) {
            float* p = v + 4 * i * point_step + x;
            vstore_n(p, _mm256_sub_ps(a[i], c[i]), count);
            vstore_n(p + point_step, _mm256_add_ps(b[i], c[i]), count);
            vstore_n(p + 2 * point_step, _mm256_sub_ps(c[i], b[i]), count);
            vstore_n(p + 3 * point_step, _mm256_sub_ps(b[i], e[i]), count);
        }
    }
}

// The epilogue of one output channel in registers: its bias, the residual, the comparison
// activations (the others run over the stored row afterwards).
struct Finish {
    const Epilogue<float>& e;
    const float* bias;
    vf bias_value, low, high;

    Finish(const Epilogue<float>& epilogue, const float* channel_bias)
        : e(epilogue),
          bias(channel_bias),
          bias_value(channel_bias ? vset1(*channel_bias) : vzero()),
          low(vset1(epilogue.low)),
          high(vset1(epilogue.high)) {}

    // y's `count` values to dst in the result `out`, added to and activated as the separate
    // operations would.
    void store(float* dst, const float* out, vf y, Part count) const {
        if (bias)
            y = vadd(y, bias_value);
        if (e.residual)
            y = vadd(y, vload_n(e.residual + (dst - out), count));
        vstore_n(dst, activate(y, e.activation, low, high), count);
    }
};

// Row r (0 or 1) of A^T m A from the 16 points of m, A^T = [1 1 1 0; 0 1 -1 -1]: its even and
// odd outputs.
inline void output_row(const vf (&p)[16], size_t r, vf& even, vf& odd) {
    vf s[4];
    for (size_t j = 0; j < 4; ++j)
        s[j] = r == 0 ? vadd(vadd(p[j], p[4 + j]), p[8 + j])
                      : _mm256_sub_ps(_mm256_sub_ps(p[4 + j], p[8 + j]), p[12 + j]);
    even = vadd(vadd(s[0], s[1]), s[2]);
    odd = _mm256_sub_ps(_mm256_sub_ps(s[1], s[2]), s[3]);
}

// A^T m A of the n tiles of a row, a vector of tiles at a time: point p of tile x at
// m[p * point_step + x]. Their `rows` (1 or 2) rows of `width` outputs to dst[0] and dst[1] in
// the result `out`, finished there.
void transform_result(const float* m, size_t point_step, size_t n, size_t width, size_t rows, float* const (&dst)[2],
                      const float* out, const Finish& finish) {
    for (size_t x = 0; x < n; x += lanes) {
        const Part tiles = part(n - x);
        vf p[16];
        for (size_t i = 0; i < 16; ++i)
            p[i] = vload_n(m + i * point_step + x, tiles);
        for (size_t r = 0; r < rows; ++r) {
            vf even, odd;
            output_row(p, r, even, odd);
            const vf low = _mm256_unpacklo_ps(even, odd), high = _mm256_unpackhi_ps(even, odd);
            const size_t left = width - 2 * x;
            finish.store(dst[r] + 2 * x, out, _mm256_permute2f128_ps(low, high, 0x20), part(left));
            if (left > lanes)
                finish.store(dst[r] + 2 * x + lanes, out, _mm256_permute2f128_ps(low, high, 0x31), part(left - lanes));
        }
    }
}

// The outputs of `tiles` (at most a vector of) tiles over a vector of channels, from products laid
// out tiles x channels: point p of tile t at m[p * point_step + t * stride]. Output (r, c) of
// tile t, plus `bias`, to y[r][2 t + c]; zero past the tiles.
inline void channel_outputs(const float* m, size_t point_step, size_t stride, size_t tiles, size_t rows,
                            Part part_channels, vf bias, vf (&y)[2][2 * lanes]) {
    for (size_t t = 0; t < lanes; ++t) {
        for (size_t r = 0; r < rows; ++r)
            y[r][2 * t] = y[r][2 * t + 1] = vzero();
        if (t >= tiles)
            continue;
        vf p[16];
        for (size_t i = 0; i < 16; ++i)
            p[i] = vload_n(m + t * stride + i * point_step, part_channels);
        for (size_t r = 0; r < rows; ++r) {
            output_row(p, r, y[r][2 * t], y[r][2 * t + 1]);
            y[r][2 * t] = vadd(y[r][2 * t], bias);
            y[r][2 * t + 1] = vadd(y[r][2 * t + 1], bias);
        }
    }
}

// Where the tiles lie on the product's rows: A^T m A of the n tiles of a row over `channels`
// output channels, a vector of channels at a time: point p of tile x and channel o at
// m[p * point_step + x * stride + o]. A vector of tiles' outputs, computed per channel lane,
// turns into rows of each channel's outputs in registers (4 outputs per tile moved, where
// turning the products around moved 16 points). Their `rows` rows of `width` outputs of channel
// o to dst[r] + o * plane in the result `out`, finished there; `bias` (or null) of the channels.
void transform_result_rows(const float* m, size_t point_step, size_t stride, size_t channels, size_t n, size_t width, size_t rows,
                           float* const (&dst)[2], size_t plane, const float* out, const Epilogue<float>& e,
                           const float* bias) {
    const Finish finish(e, nullptr);
    for (size_t x = 0; x < n; x += lanes) {
        const size_t tiles = std::min(lanes, n - x), left = std::min(width - 2 * x, 2 * lanes);
        for (size_t o = 0; o < channels; o += lanes) {
            const Part part_channels = part(channels - o);
            vf y[2][2 * lanes];
            channel_outputs(m + x * stride + o, point_step, stride, tiles, rows, part_channels,
                            bias ? vload_n(bias + o, part_channels) : vzero(), y);
            for (size_t r = 0; r < rows; ++r) {
                // Each half's lanes are channels, its vectors outputs: turned, each vector holds
                // a channel's eight outputs along the row.
                transpose(y[r]);
                transpose(y[r] + lanes);
                for (size_t k = 0; k < std::min(lanes, channels - o); ++k) {
                    float* row = dst[r] + (o + k) * plane + 2 * x;
                    finish.store(row, out, y[r][k], part(left));
                    if (left > lanes)
                        finish.store(row + lanes, out, y[r][lanes + k], part(left - lanes));
                }
            }
        }
    }
}

// Tiles per block: as many as the cache holds, in whole panels where there are that many, and
// blocks enough to keep the threads busy; every block at least two tiles (the product of a
// single column leaves the panel kernel).
size_t block_tiles(const ConvGeometry& g, size_t tiles) {
    const size_t per_tile = points * (g.in_channels + g.out_channels);
    size_t step = std::max(panel, block_floats / per_tile / panel * panel);
    const size_t images = g.batch * g.groups, wanted = max_threads();
    if (images * ceil_div(tiles, step) < wanted)
        step = std::max<size_t>(2, ceil_div(tiles, ceil_div(wanted, images)));
    // Blocks of near equal size in whole panels: 784 tiles as 3 x 224 and 112 rather than 3 x 256
    // and 16; none of one tile.
    for (size_t blocks = ceil_div(tiles, step); blocks > 1; --blocks) {
        size_t size = ceil_div(tiles, blocks);
        if (size > panel)
            size = ceil_div(size, panel) * panel;
        if (tiles - (ceil_div(tiles, size) - 1) * size >= 2)
            return size;
    }
    return tiles;
}

// Floats from one point to the next in a block's transformed data and in its products, for
// `floats` per point: a whole number of pages and a cache line more. The transforms write and read
// the 16 points side by side; a page apart, they would all fall in one set of the first-level cache.
size_t point_stride(size_t floats) {
    return ceil_div(floats, 1024) * 1024 + 16;
}

// Scratch floats of a channel's split rows: every padded data row of the image.
size_t row_scratch(const Tiling& tiling) {
    return (2 * tiling.down + 2) * 2 * split_floats(tiling.across);
}

// The transformed tiles [t0, t0 + count) of input channels [c0, c1) of one image: point p of
// channel c and tile t to v[p * point_stride(in * count) + c * count + t]. Each data row the tiles read is split
// once per channel; consecutive rows of tiles share two of them.
void transform_tiles(const float* x, const ConvGeometry& g, const Tiling& tiling, size_t t0, size_t count, size_t c0,
                     size_t c1, float* v, float* scratch) {
    const size_t half = split_floats(tiling.across);
    // Padded data rows [r0, r1) for tile rows [t0 / across, (t1 - 1) / across].
    const size_t r0 = 2 * (t0 / tiling.across), r1 = 2 * ((t0 + count - 1) / tiling.across) + 4;
    // Of those, the rows that lie in the plane.
    const int64_t pad = g.pad_begin[1], height = static_cast<int64_t>(g.in[1]);
    const size_t in0 = static_cast<size_t>(std::clamp<int64_t>(static_cast<int64_t>(r0) - pad, 0, height));
    const size_t in1 = static_cast<size_t>(std::clamp<int64_t>(static_cast<int64_t>(r1) - pad, 0, height));
    for (size_t c = c0; c < c1; ++c) {
        const float* plane = x + c * g.in_size();
        if (c + 1 < c1)
            fetch(plane + g.in_size() + in0 * g.in[2], (in1 - in0) * g.in[2]);
        for (size_t r = r0; r < r1; ++r)
            split_row(plane, g, tiling, r, scratch + (r - r0) * 2 * half, half);
        tiling.rows(t0, t0 + count, [&](size_t row, size_t x0, size_t x1, size_t at) {
            const float* first = scratch + (2 * row - r0) * 2 * half;
            const float* const rows[4] = {first, first + 2 * half, first + 4 * half, first + 6 * half};
            transform_data(rows, half, x0, x1, v + c * count + at, point_stride(g.in_channels * count));
        });
    }
}

// Point p's product where the tiles lie on the product's rows: its `count` tiles x `in` data v by
// the filters' columns of output channels [o0, o0 + n), to m[t * n + o].
void multiply_point_on_rows(const Filters& filters, size_t group, size_t p, const float* v, size_t in, size_t o0,
                            size_t n, size_t count, float* m) {
    const GemmShape shape{true, true, count, n, in, count, in, n};
    detail::gemm_serial_columns(shape, v, filters.columns(group, p), o0, m, {});
}

// The products of every point for output channels [o0, o0 + n) of a group over `count` tiles,
// from their transformed data v (as transform_tiles lays it out): point p of channel o0 + o and
// tile t to m[p * point_stride(n * count) + o * count + t], or, with the tiles on the product's
// rows, to m[p * point_stride(n * count) + t * n + o].
void multiply(const Filters& filters, size_t group, const float* v, size_t in, size_t o0, size_t n, size_t count,
              float* m) {
    const size_t v_step = point_stride(in * count), m_step = point_stride(n * count);
    if (filters.tiles_on_rows()) {
        for (size_t p = 0; p < points; ++p)
            multiply_point_on_rows(filters, group, p, v + p * v_step, in, o0, n, count, m + p * m_step);
        return;
    }
    const GemmShape shape{false, false, n, count, in, in, count, count};
    for (size_t p = 0; p < points; ++p)
        gemm_serial<float>(shape, nullptr, v + p * v_step, m + p * m_step, {}, &filters.at(group, p), o0);
}

// Where the outputs of tiles [x0, x1) of tile row `row` go in an output plane: one or two rows
// of `width` outputs from dst[0] and dst[1].
struct RowOutputs {
    float* dst[2];
    size_t width, rows;

    RowOutputs(float* plane, const ConvGeometry& g, size_t row, size_t x0, size_t x1)
        : dst{plane + 2 * row * g.out[2] + 2 * x0, plane + (2 * row + 1) * g.out[2] + 2 * x0},
          width(std::min(2 * x1, g.out[2]) - 2 * x0),
          rows(std::min<size_t>(2, g.out[1] - 2 * row)) {}

    // The activations that run over the stored outputs, in the plane `offset` floats on.
    void activate_after(size_t offset, Activation a) const {
        if (!in_registers(a))
            for (size_t r = 0; r < rows; ++r)
                apply_after(dst[r] + offset, width, a);
    }
};

// write_results where the tiles lie on the product's rows: all n channels of a row of tiles at
// once, from products of `stride` channels per tile.
void write_results_of_rows(const float* m, size_t stride, float* y, const float* bias, size_t n, const Tiling& tiling,
                           size_t t0, size_t count, float* out, const ConvGeometry& g, const Epilogue<float>& e) {
    const size_t out_size = g.out_size();
    tiling.rows(t0, t0 + count, [&](size_t row, size_t x0, size_t x1, size_t at) {
        const RowOutputs to(y, g, row, x0, x1);
        transform_result_rows(m + at * stride, point_stride(stride * count), stride, n, x1 - x0, to.width, to.rows,
                              to.dst, out_size, out, e, bias);
        for (size_t o = 0; o < n; ++o)
            to.activate_after(o * out_size, e.activation);
    });
}

// The outputs of channels [o0, o0 + n) of image `image` over tiles [t0, t0 + count), from their
// products m (as multiply() lays them out for the form of the filters), into the result `out` of
// all images. With the tiles on the product's rows the products may hold more channels per tile
// (`stride`, from channel o0 on); on its columns they hold these n.
void write_results(const float* m, bool tiles_on_rows, size_t image, size_t o0, size_t n, size_t stride,
                   const Tiling& tiling, size_t t0, size_t count, float* out, const ConvGeometry& g,
                   const Epilogue<float>& e) {
    const size_t channels = g.out_channels, out_size = g.out_size();
    const float* bias = e.bias ? e.bias + image % g.groups * channels + o0 : nullptr;
    float* y = out + (image * channels + o0) * out_size;
    if (tiles_on_rows)
        return write_results_of_rows(m, stride, y, bias, n, tiling, t0, count, out, g, e);
    // The output rows the tiles write.
    const size_t row0 = 2 * (t0 / tiling.across) * g.out[2];
    const size_t rows_floats = std::min(2 * ((t0 + count - 1) / tiling.across + 1) * g.out[2], out_size) - row0;
    for (size_t o = 0; o < n; ++o) {
        const Finish finish(e, bias ? bias + o : nullptr);
        if (o + 1 < n) {
            const size_t next = (o + 1) * out_size + row0;
            fetch(y + next, rows_floats);
            if (e.residual)
                fetch(e.residual + (y - out) + next, rows_floats);
        }
        tiling.rows(t0, t0 + count, [&](size_t row, size_t x0, size_t x1, size_t at) {
            const RowOutputs to(y + o * out_size, g, row, x0, x1);
            transform_result(m + o * count + at, point_stride(n * count), x1 - x0, to.width, to.rows, to.dst, out,
                             finish);
            to.activate_after(0, e.activation);
        });
    }
}

// Output channels per piece where the threads split them: whole blocks of the filters' rows, a
// piece per thread.
size_t piece_channels(const Filters& filters, size_t channels, size_t threads) {
    const size_t step = filters.channel_step();
    return ceil_div(ceil_div(channels, threads), step) * step;
}

// How by_tiles cuts an image's tiles: blocks of `step` tiles, the last block in pieces of `piece`
// output channels (all of them where it stays whole). With `slices` above one: a block per thread,
// in that many slices of whole units of `unit` tiles.
struct TileBlocks {
    size_t step, piece, unit = 1, slices = 1;
};

// Where each thread takes a single block, the product's units go to the threads in whole, equal
// blocks, and the few tiles left over, which as a block of their own would hold one thread for a
// round while the others wait, in pieces of channels that the threads finishing first share. The
// units are the panels of the product's columns (whose columns cost alike, full or not), and with
// the tiles on its rows first its blocks of rows. 784 tiles on eight threads: eight blocks of 96
// and 16 tiles in pieces, where seven blocks of 112 (3.5 panels, costing 4) left a thread idle; 196
// tiles on two: two blocks of 96 and 4 tiles in pieces, where blocks of 128 and 68 gave one thread
// 4 panels of 7; on the rows on four threads four blocks of 48 (4 blocks of rows) and 4 tiles in
// pieces, where three blocks of 64 and one of 4 kept three threads busy and one idle. Each piece
// transforms its tiles again: only a few tiles' worth are cut so. Where each thread would take
// several blocks (784 tiles on two threads: four of 192 against 224, 224, 224 and 112) the blocks
// cost as much more CPU time as the even panels saved in waiting; so do eight blocks on seven
// threads.
TileBlocks tile_blocks(const ConvGeometry& g, const Filters& filters, size_t tiles) {
    const size_t images = g.batch * g.groups, threads = max_threads();
    const size_t per_tile = points * (g.in_channels + g.out_channels);
    const size_t cached = std::max(panel, block_floats / per_tile / panel * panel);
    const panels::Kernel& kernel = panel_kernel();
    for (const size_t width : {filters.tiles_on_rows() ? kernel.rows : kernel.width, kernel.width}) {
        // Whole units per thread, and the tiles left past the image's blocks of them.
        const size_t step = images * tiles / (threads * width) * width, left = step ? tiles % step : 0;
        const bool block_per_thread = threads > 1 && step > 0 && images * (tiles / step) == threads;
        if (block_per_thread && step >= 2 * width && step <= cached && left > 0 && left <= step / 4) {
            const size_t pieces = std::min(threads, ceil_div(g.out_channels, filters.channel_step()));
            // On the product's columns each block in slices of one panel, which threads done early take
            // over from one that starts late (ResNet-50's 64x56x56 at eight threads 0.86-0.92 of the
            // time); on its rows a slice of one block of rows cost more than the waits it saved.
            const size_t slices = filters.tiles_on_rows() ? 1 : step / width;
            return {step, piece_channels(filters, g.out_channels, pieces), width, slices};
        }
    }
    return {block_tiles(g, tiles), g.out_channels};
}

// A block per thread in split.slices slices of whole units, then an even share of the pieces; a
// thread done with its own takes over the slices and pieces left of the threads after it (a worker
// woken late, a core another program holds). block(b, first tile in the block, count), piece(p).
template <class Block, class Piece>
void by_tiles_taken_over(size_t blocks, size_t pieces, const TileBlocks& split, Block&& block, Piece&& piece) {
    const size_t units = split.step / split.unit;
    const auto own_pieces = [&](size_t part) { return even_range(part, blocks, pieces); };
    const auto slices = [&](size_t part) {
        const auto [p0, p1] = own_pieces(part);
        return split.slices + p1 - p0;
    };
    parallel_parts_taken_over(blocks, slices, [&](size_t part, size_t slice) {
        if (slice >= split.slices)
            return piece(own_pieces(part).first + slice - split.slices);
        const auto [u0, u1] = even_range(slice, split.slices, units);
        block(part, u0 * split.unit, (u1 - u0) * split.unit);
    });
}

// Blocks of tiles: every block multiplies all the transformed filters (or its piece of them), read
// anew per block.
void by_tiles(const float* data, const Filters& filters, float* out, const ConvGeometry& g, const Epilogue<float>& e,
              const TileBlocks& split) {
    const Tiling tiling(g);
    const size_t in = g.in_channels, channels = g.out_channels;
    const size_t step = split.step, whole = ceil_div(tiling.count, step) - 1;
    const size_t piece = split.piece, pieces = ceil_div(channels, piece), per_image = whole + pieces;
    const size_t images = g.batch * g.groups;
    // Tiles [t0, t0 + count) of `image` times output channels [o0, o0 + n).
    const auto run = [&](size_t image, size_t t0, size_t count, size_t o0, size_t n) {
        ScratchLease<float> v(points * point_stride(in * count)), m(points * point_stride(n * count)),
            rows(row_scratch(tiling));
        transform_tiles(data + image * in * g.in_size(), g, tiling, t0, count, 0, in, v.data(), rows.data());
        multiply(filters, image % g.groups, v.data(), in, o0, n, count, m.data());
        write_results(m.data(), filters.tiles_on_rows(), image, o0, n, n, tiling, t0, count, out, g, e);
    };
    // The pieces of channels of the tiles past an image's whole blocks.
    const auto run_piece = [&](size_t image, size_t at) {
        const size_t t0 = whole * step, o0 = at * piece;
        run(image, t0, tiling.count - t0, o0, std::min(piece, channels - o0));
    };
    if (split.slices > 1)
        return by_tiles_taken_over(images * whole, images * pieces, split, [&](size_t block, size_t t0, size_t count) {
            run(block / whole, block % whole * step + t0, count, 0, channels);
        }, [&](size_t at) { run_piece(at / pieces, at % pieces); });
    parallel_for(images * per_image, grain_for(step * points * in * piece), [&](size_t begin, size_t end) {
        for (size_t item = begin; item < end; ++item) {
            // The image's whole blocks first, then the pieces of the others.
            const size_t image = item / per_image, at = item % per_image;
            if (at < whole)
                run(image, at * step, step, 0, channels);
            else
                run_piece(image, at - whole);
        }
    });
}

// Every image's tiles transformed at once, channel by channel over the threads, into v: image i's
// data `image_floats` floats on, laid out as transform_tiles lays out a block of all the tiles.
void transform_all(const float* data, const ConvGeometry& g, const Tiling& tiling, float* v, size_t image_floats) {
    const size_t in = g.in_channels, images = g.batch * g.groups;
    parallel_for(images * in, grain_for(points * 4 * tiling.count), [&](size_t begin, size_t end) {
        ScratchLease<float> rows(row_scratch(tiling));
        for (size_t item = begin; item < end; ++item) {
            const size_t image = item / in, c = item % in;
            transform_tiles(data + image * in * g.in_size(), g, tiling, 0, tiling.count, c, c + 1,
                            v + image * image_floats, rows.data());
        }
    });
}

// All tiles at once, their transformed data shared; the threads split the output channels, so
// that each reads only its slice of the transformed filters.
void by_channels(const float* data, const Filters& filters, float* out, const ConvGeometry& g, const Epilogue<float>& e,
                 size_t threads) {
    const Tiling tiling(g);
    const size_t in = g.in_channels, channels = g.out_channels, tiles = tiling.count;
    const size_t images = g.batch * g.groups, image_floats = points * point_stride(in * tiles);
    ScratchLease<float> v(images * image_floats);
    transform_all(data, g, tiling, v.data(), image_floats);
    const size_t piece = piece_channels(filters, channels, threads), pieces = ceil_div(channels, piece);
    parallel_for(images * pieces, 1, [&](size_t begin, size_t end) {
        ScratchLease<float> m(points * point_stride(piece * tiles));
        for (size_t item = begin; item < end; ++item) {
            const size_t image = item / pieces, o0 = item % pieces * piece, n = std::min(piece, channels - o0);
            multiply(filters, image % g.groups, v.data() + image * image_floats, in, o0, n, tiles, m.data());
            write_results(m.data(), filters.tiles_on_rows(), image, o0, n, n, tiling, 0, tiles, out, g, e);
        }
    });
}

// As by_channels where the tiles lie on the product's rows, but the threads split the 16 points'
// products (all output channels each) and then the output channels for the results' transform: a
// thread reads its points' share of the data the others transformed, where a piece of channels
// read all of it (16 points x 49 tiles x 256 channels, 800 KB per thread at 256x14x14), for one
// more join. The same filters per thread; ResNet-50's 256x14x14 layers ran in 0.68-0.88 of the
// time at two, four and eight threads.
void by_points(const float* data, const Filters& filters, float* out, const ConvGeometry& g, const Epilogue<float>& e,
               size_t threads) {
    const Tiling tiling(g);
    const size_t in = g.in_channels, channels = g.out_channels, tiles = tiling.count, images = g.batch * g.groups;
    const size_t v_step = point_stride(in * tiles), m_step = point_stride(channels * tiles);
    ScratchLease<float> v(images * points * v_step), m(images * points * m_step);
    transform_all(data, g, tiling, v.data(), points * v_step);
    const size_t products = images * points, parts = std::min(threads, products);
    parallel_parts(parts, [&](size_t part) {
        const auto [begin, end] = even_range(part, parts, products);
        for (size_t item = begin; item < end; ++item)
            multiply_point_on_rows(filters, item / points % g.groups, item % points, v.data() + item * v_step, in,
                                   0, channels, tiles, m.data() + item * m_step);
    });
    const size_t piece = piece_channels(filters, channels, threads), pieces = ceil_div(channels, piece);
    parallel_for(images * pieces, 1, [&](size_t begin, size_t end) {
        for (size_t item = begin; item < end; ++item) {
            const size_t image = item / pieces, o0 = item % pieces * piece, n = std::min(piece, channels - o0);
            write_results(m.data() + image * points * m_step + o0, true, image, o0, n, channels, tiling, 0, tiles,
                          out, g, e);
        }
    });
}

// Whether the filters go on the product's columns, the tiles on its rows: where an image's tiles
// would leave much of the last panel of columns empty (49 tiles of a 14x14 image take 64 columns
// of AVX-512's panels), while a block of rows of the tiles wastes at most a few rows. Up to eight
// panels: the 196 tiles of a 28x28 image (seven panels, the last a quarter empty) ran on the rows
// even with the columns at one and two threads and a fifth faster at eight; the 784 of a 56x56
// image lost a fifth to a quarter on them.
bool tiles_fit_rows(const ConvGeometry& g) {
    const size_t tiles = Tiling(g).count, width = panel_kernel().width;
    return tiles < 8 * width && ceil_div(tiles, width) * width * 8 > tiles * 9;
}

}  // namespace

bool applies(const ConvGeometry& g) {
    return has_avx2_fma() && g.kernel == ConvGeometry::Axes{1, 3, 3} && g.stride == ConvGeometry::Axes{1, 1, 1} &&
           g.dilation == ConvGeometry::Axes{1, 1, 1} && g.in[0] == 1 && g.out[0] == 1 && g.in_channels > 1 &&
           Tiling(g).count > 1;
}

Filters::Filters(const float* filters, const ConvGeometry& g, bool restorable)
    : m_groups(g.groups),
      m_out(g.out_channels),
      m_in(g.in_channels) {
    const size_t in = g.in_channels, out = g.out_channels;
    const bool transposed = has_avx2_fma() && tiles_fit_rows(g);
    const GemmShape shape{false, false, out, 0, in, in, 0, 0}, columns = filters_as_b(out, in);
    std::vector<float> u(points * out * in), one(points);
    if (restorable)
        m_rounded_taps.resize(g.groups * out * in * rounded_taps.size());
    for (size_t group = 0; group < g.groups; ++group) {
        for (size_t o = 0; o < out; ++o)
            for (size_t c = 0; c < in; ++c) {
                const size_t filter = (group * out + o) * in + c;
                transform_filter(filters + filter * 9, one.data());
                for (size_t p = 0; p < points; ++p)
                    u[(p * out + o) * in + c] = one[p];
                for (size_t t = 0; restorable && t < rounded_taps.size(); ++t)
                    m_rounded_taps[filter * rounded_taps.size() + t] = filters[filter * 9 + rounded_taps[t]];
            }
        for (size_t p = 0; p < points; ++p)
            if (transposed)
                m_columns.push_back(std::make_shared<const PreparedB>(columns, u.data() + p * out * in));
            else
                m_points.push_back(std::make_shared<const PreparedA>(shape, u.data() + p * out * in));
    }
}

void Filters::unpack(float* filters) const {
    QX_ASSERT(restorable(), "These transformed filters do not hold the filters whole");
    std::vector<float> point(m_out * m_in);
    for (size_t group = 0; group < m_groups; ++group) {
        // The corners, where the transform copies a tap as it is.
        for (const auto& [p, tap] : corners) {
            if (tiles_on_rows())
                unpack_b(columns(group, p), filters_as_b(m_out, m_in), point.data());
            else
                at(group, p).unpack(point.data());
            for (size_t f = 0; f < m_out * m_in; ++f)
                filters[(group * m_out * m_in + f) * 9 + tap] = point[f];
        }
        for (size_t f = group * m_out * m_in; f < (group + 1) * m_out * m_in; ++f)
            for (size_t t = 0; t < rounded_taps.size(); ++t)
                filters[f * 9 + rounded_taps[t]] = m_rounded_taps[f * rounded_taps.size() + t];
    }
}

bool Filters::current() const {
    const panels::Kernel& kernel = panel_kernel();
    if (tiles_on_rows())
        return m_columns.front()->width() == kernel.width;
    return m_points.empty() || m_points.front()->rows() == kernel.rows;
}

size_t Filters::channel_step() const {
    return tiles_on_rows() ? m_columns.front()->width() : m_points.front()->rows();
}

void convolution(const float* data, const Filters& filters, float* out, const ConvGeometry& g,
                 const Epilogue<float>& e) {
    // Blocks of tiles read all the filters each. Where the output channels number more than twice
    // the tiles of all images, the filters outweigh the transformed data: the threads transform the
    // tiles once and then split the filters. Blocks of tiles times pieces of channels, each item
    // transforming its own tiles, transformed every tile twice or more and read every filter once
    // per block: in ResNet-50 the data come from a layer cut over all the cores, so an item's own
    // transform read other cores' lines as much, and its 256x14x14 layers' chunks took 12-17 %
    // more CPU time and their slowest thread 23-31 % longer at eight threads (4-10 % at two and
    // four). With the tiles on the product's rows the threads split the points rather than the
    // channels: each piece of channels read all the shared data, the points read a share of it.
    const size_t tiles = Tiling(g).count, all_tiles = g.batch * g.groups * tiles;
    const size_t threads = threads_for(all_tiles * points * g.in_channels * g.out_channels);
    if (threads > 1 && g.out_channels > 2 * all_tiles)
        return filters.tiles_on_rows() ? by_points(data, filters, out, g, e, threads)
                                       : by_channels(data, filters, out, g, e, threads);
    by_tiles(data, filters, out, g, e, tile_blocks(g, filters, tiles));
}

}  // namespace qx::kernels::winograd

#include "isa/simd_end.inl"
