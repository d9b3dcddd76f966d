#include "conv_winograd.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "gemm_panels.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/cpu_features.hpp"
#include "scratch.hpp"

// The transforms are loops over consecutive tiles that the compiler vectorises; the product runs
// on the panel kernel, which needs AVX2 and FMA anyway.
#if defined(__x86_64__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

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

// B^T d B of the tiles [x0, x1) of tile row `row` of one channel's plane, point p of tile x
// to v[p * point_step + x - x0]. B^T = [1 0 -1 0; 0 1 1 0; 0 -1 1 0; 0 1 0 -1].
void transform_data(const float* plane, const ConvGeometry& g, size_t row, size_t x0, size_t x1, float* v,
                    size_t point_step, float* scratch) {
    const size_t n = x1 - x0, span = 2 * n + 2;
    const int64_t col0 = static_cast<int64_t>(2 * x0) - g.pad_begin[2];
    const int64_t width = static_cast<int64_t>(g.in[2]);
    // The four data rows of the tile row with their padding, then combined down the columns.
    float* d[4];
    for (size_t i = 0; i < 4; ++i) {
        d[i] = scratch + i * span;
        const int64_t r = static_cast<int64_t>(2 * row + i) - g.pad_begin[1];
        if (r < 0 || r >= static_cast<int64_t>(g.in[1])) {
            std::fill_n(d[i], span, 0.0f);
            continue;
        }
        const float* src = plane + static_cast<size_t>(r) * g.in[2];
        const int64_t lo = std::clamp<int64_t>(-col0, 0, static_cast<int64_t>(span));
        const int64_t hi = std::clamp<int64_t>(width - col0, lo, static_cast<int64_t>(span));
        std::fill_n(d[i], lo, 0.0f);
        std::memcpy(d[i] + lo, src + col0 + lo, static_cast<size_t>(hi - lo) * sizeof(float));
        std::fill(d[i] + hi, d[i] + span, 0.0f);
    }
    float* t[4];
    for (size_t i = 0; i < 4; ++i)
        t[i] = scratch + (4 + i) * span;
    {
        const float *__restrict d0 = d[0], *__restrict d1 = d[1], *__restrict d2 = d[2], *__restrict d3 = d[3];
        float *__restrict t0 = t[0], *__restrict t1 = t[1], *__restrict t2 = t[2], *__restrict t3 = t[3];
        for (size_t c = 0; c < span; ++c) {
            t0[c] = d0[c] - d2[c];
            t1[c] = d1[c] + d2[c];
            t2[c] = d2[c] - d1[c];
            t3[c] = d1[c] - d3[c];
        }
    }
    // Along the row: tile x reads columns 2x .. 2x + 3 of each combined row.
    for (size_t i = 0; i < 4; ++i) {
        const float* __restrict s = t[i];
        float *__restrict v0 = v + (i * 4 + 0) * point_step, *__restrict v1 = v + (i * 4 + 1) * point_step;
        float *__restrict v2 = v + (i * 4 + 2) * point_step, *__restrict v3 = v + (i * 4 + 3) * point_step;
        for (size_t x = 0; x < n; ++x) {
            const float a = s[2 * x], b = s[2 * x + 1], c = s[2 * x + 2], e = s[2 * x + 3];
            v0[x] = a - c;
            v1[x] = b + c;
            v2[x] = c - b;
            v3[x] = b - e;
        }
    }
}

// A^T m A of the tiles [x0, x1) of tile row `row` for one output channel, A^T = [1 1 1 0;
// 0 1 -1 -1]: point p of tile x at m[p * point_step + x - x0]; the two result rows to
// rows[0] and rows[1], outputs 2 x0 .. 2 x1 - 1.
void transform_result(const float* m, size_t point_step, size_t n, float* top, float* bottom) {
    const float* p[16];
    for (size_t i = 0; i < 16; ++i)
        p[i] = m + i * point_step;
    for (size_t x = 0; x < n; ++x) {
        float s[2][4];
        for (size_t j = 0; j < 4; ++j) {
            s[0][j] = p[j][x] + p[4 + j][x] + p[8 + j][x];
            s[1][j] = p[4 + j][x] - p[8 + j][x] - p[12 + j][x];
        }
        top[2 * x] = s[0][0] + s[0][1] + s[0][2];
        top[2 * x + 1] = s[0][1] - s[0][2] - s[0][3];
        bottom[2 * x] = s[1][0] + s[1][1] + s[1][2];
        bottom[2 * x + 1] = s[1][1] - s[1][2] - s[1][3];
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

// Scratch floats of the transforms of one tile row (transform_data's eight rows, the results' four).
size_t row_scratch(const Tiling& tiling) {
    return std::max(8 * (2 * tiling.across + 2), 4 * tiling.across);
}

// The transformed tiles [t0, t0 + count) of input channels [c0, c1) of one image: point p of
// channel c and tile t to v[(p * in + c) * count + t].
void transform_tiles(const float* x, const ConvGeometry& g, const Tiling& tiling, size_t t0, size_t count, size_t c0,
                     size_t c1, float* v, float* rows) {
    for (size_t c = c0; c < c1; ++c)
        tiling.rows(t0, t0 + count, [&](size_t row, size_t x0, size_t x1, size_t at) {
            transform_data(x + c * g.in_size(), g, row, x0, x1, v + c * count + at, g.in_channels * count, rows);
        });
}

// The products of every point for output channels [o0, o0 + n) of a group over `count` tiles,
// from their transformed data v (as transform_tiles lays it out): point p of channel o0 + o and
// tile t to m[(p * n + o) * count + t].
void multiply(const Filters& filters, size_t group, const float* v, size_t in, size_t o0, size_t n, size_t count,
              float* m) {
    const GemmShape shape{false, false, n, count, in, in, count, count};
    for (size_t p = 0; p < points; ++p)
        gemm_serial<float>(shape, nullptr, v + p * in * count, m + p * n * count, {}, &filters.at(group, p), o0);
}

// The outputs of channels [o0, o0 + n) of image `image` over tiles [t0, t0 + count), from their
// products m (as multiply() lays them out), into the result `out` of all images.
void write_results(const float* m, size_t image, size_t o0, size_t n, const Tiling& tiling, size_t t0, size_t count,
                   float* out, const ConvGeometry& g, const Epilogue<float>& e, float* rows) {
    const size_t channels = g.out_channels, out_size = g.out_size(), group = image % g.groups;
    const Epilogue<float> inner = before_residual(e);
    float* y = out + image * channels * out_size;
    for (size_t o = 0; o < n; ++o) {
        const float* bias = e.bias ? e.bias + group * channels + o0 + o : nullptr;
        tiling.rows(t0, t0 + count, [&](size_t row, size_t x0, size_t x1, size_t at) {
            float* top = rows;
            float* bottom = top + 2 * tiling.across;
            transform_result(m + o * count + at, n * count, x1 - x0, top, bottom);
            const size_t col = 2 * x0, width = std::min(2 * x1, g.out[2]) - col;
            for (size_t r = 0; r < 2 && 2 * row + r < g.out[1]; ++r) {
                float* dst = y + (o0 + o) * out_size + (2 * row + r) * g.out[2] + col;
                std::memcpy(dst, r ? bottom : top, width * sizeof(float));
                if (!inner.empty())
                    apply_epilogue_row(dst, width, bias, inner);
                if (e.residual)
                    add_residual(dst, out, 1, width, 0, e);
            }
        });
    }
}

// Output channels per piece where the threads split them: whole blocks of the filters' rows, a
// piece per thread.
size_t piece_channels(const Filters& filters, size_t channels, size_t threads) {
    const size_t rows = filters.at(0, 0).rows();
    return ceil_div(ceil_div(channels, threads), rows) * rows;
}

// How by_tiles cuts an image's tiles: blocks of `step` tiles, the last block in pieces of `piece`
// output channels (all of them where it stays whole).
struct TileBlocks {
    size_t step, piece;
};

// Where each thread takes a single block, the product's panels (whose columns cost alike, full or
// not) go to the threads in whole, equal blocks, and the few tiles left over, which as a block of
// their own would hold one thread for a round while the others wait, in pieces of channels that
// the threads finishing first share. 784 tiles on eight threads: eight blocks of 96 and 16 tiles
// in pieces, where seven blocks of 112 (3.5 panels, costing 4) left a thread idle; 196 tiles on
// two: two blocks of 96 and 4 tiles in pieces, where blocks of 128 and 68 gave one thread 4 panels
// of 7. Each piece transforms its tiles again: only a few tiles' worth are cut so. Where each
// thread would take several blocks (784 tiles on two threads: four of 192 against 224, 224, 224
// and 112) the blocks cost as much more CPU time as the even panels saved in waiting.
TileBlocks tile_blocks(const ConvGeometry& g, const Filters& filters, size_t tiles) {
    const size_t images = g.batch * g.groups, threads = max_threads();
    const size_t width = (has_avx512() ? panels::avx512 : panels::avx2).width;
    const size_t per_tile = points * (g.in_channels + g.out_channels);
    const size_t cached = std::max(panel, block_floats / per_tile / panel * panel);
    // Whole panels per thread, and the tiles left past the image's blocks of them.
    const size_t step = images * tiles / (threads * width) * width, left = step ? tiles % step : 0;
    if (threads > 1 && step >= 2 * width && step <= cached && left > 0 && left <= step / 4) {
        const size_t pieces = std::min(threads, ceil_div(g.out_channels, filters.at(0, 0).rows()));
        return {step, piece_channels(filters, g.out_channels, pieces)};
    }
    return {block_tiles(g, tiles), g.out_channels};
}

// Blocks of tiles: every block multiplies all the transformed filters (or its piece of them), read
// anew per block.
void by_tiles(const float* data, const Filters& filters, float* out, const ConvGeometry& g, const Epilogue<float>& e) {
    const Tiling tiling(g);
    const size_t in = g.in_channels, channels = g.out_channels;
    const TileBlocks split = tile_blocks(g, filters, tiling.count);
    const size_t step = split.step, blocks = ceil_div(tiling.count, step);
    const size_t piece = split.piece, per_image = blocks - 1 + ceil_div(channels, piece);
    const size_t images = g.batch * g.groups;
    parallel_for(images * per_image, grain_for(step * points * in * channels), [&](size_t begin, size_t end) {
        ScratchLease<float> v(points * in * step), m(points * channels * step), rows(row_scratch(tiling));
        for (size_t item = begin; item < end; ++item) {
            // The image's whole blocks first, then the pieces of its last.
            const size_t image = item / per_image, at = item % per_image, block = std::min(at, blocks - 1);
            const size_t t0 = block * step, count = std::min(step, tiling.count - t0);
            const size_t o0 = at < blocks - 1 ? 0 : (at - (blocks - 1)) * piece;
            const size_t n = at < blocks - 1 ? channels : std::min(piece, channels - o0);
            transform_tiles(data + image * in * g.in_size(), g, tiling, t0, count, 0, in, v.data(), rows.data());
            multiply(filters, image % g.groups, v.data(), in, o0, n, count, m.data());
            write_results(m.data(), image, o0, n, tiling, t0, count, out, g, e, rows.data());
        }
    });
}

// All tiles at once, their transformed data shared; the threads split the output channels, so
// that each reads only its slice of the transformed filters.
void by_channels(const float* data, const Filters& filters, float* out, const ConvGeometry& g, const Epilogue<float>& e,
                 size_t threads) {
    const Tiling tiling(g);
    const size_t in = g.in_channels, channels = g.out_channels, tiles = tiling.count;
    const size_t images = g.batch * g.groups, image_floats = points * in * tiles;
    ScratchLease<float> v(images * image_floats);
    parallel_for(images * in, grain_for(points * 4 * tiles), [&](size_t begin, size_t end) {
        ScratchLease<float> rows(row_scratch(tiling));
        for (size_t item = begin; item < end; ++item) {
            const size_t image = item / in, c = item % in;
            transform_tiles(data + image * in * g.in_size(), g, tiling, 0, tiles, c, c + 1,
                            v.data() + image * image_floats, rows.data());
        }
    });
    const size_t piece = piece_channels(filters, channels, threads), pieces = ceil_div(channels, piece);
    parallel_for(images * pieces, 1, [&](size_t begin, size_t end) {
        ScratchLease<float> m(points * piece * tiles), rows(row_scratch(tiling));
        for (size_t item = begin; item < end; ++item) {
            const size_t image = item / pieces, o0 = item % pieces * piece, n = std::min(piece, channels - o0);
            multiply(filters, image % g.groups, v.data() + image * image_floats, in, o0, n, tiles, m.data());
            write_results(m.data(), image, o0, n, tiling, 0, tiles, out, g, e, rows.data());
        }
    });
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
    const GemmShape shape{false, false, out, 0, in, in, 0, 0};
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
            m_points.push_back(std::make_shared<const PreparedA>(shape, u.data() + p * out * in));
    }
}

void Filters::unpack(float* filters) const {
    QX_ASSERT(restorable(), "These transformed filters do not hold the filters whole");
    std::vector<float> point(m_out * m_in);
    for (size_t group = 0; group < m_groups; ++group) {
        // The corners, where the transform copies a tap as it is.
        for (const auto& [p, tap] : corners) {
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
    const size_t rows = has_avx512() ? panels::avx512.rows : panels::avx2.rows;
    return m_points.empty() || m_points.front()->rows() == rows;
}

void convolution(const float* data, const Filters& filters, float* out, const ConvGeometry& g,
                 const Epilogue<float>& e) {
    // Blocks of tiles read all the filters each. Where the output channels number more than twice
    // the tiles of all images, the filters outweigh the transformed data: the threads rather share
    // the data and split the filters. 256 channels at 14x14 on eight threads did twice the work
    // per CPU-second so for one or two images (49 tiles each), a fifth less for four.
    const size_t tiles = g.batch * g.groups * Tiling(g).count;
    const size_t threads = threads_for(tiles * points * g.in_channels * g.out_channels);
    if (threads > 1 && g.out_channels > 2 * tiles)
        return by_channels(data, filters, out, g, e, threads);
    by_tiles(data, filters, out, g, e);
}

}  // namespace qx::kernels::winograd

#if defined(__x86_64__) && !defined(__clang__)
#pragma GCC pop_options
#endif
