#include "quorvix/kernels/conv_int8.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "conv_int8_loops.hpp"
#include "quorvix/base/parallel.hpp"
#include "round_int8.hpp"
#include "scratch.hpp"
#include "short_copy.hpp"
#include "window_int8.hpp"

namespace qx::kernels::int8 {

namespace {

// Whether the steps take their AVX-512 loops: where the product's path is AVX512-VNNI or wider.
bool wide_loops() {
    return best_path() >= Path::avx512_vnni;
}

// Output positions a tile of the product takes for `channels` output channels: its window rows
// stay in the second-level cache, its sums (where few channels leave room) in the first for the
// requantization that reads them back; a multiple of the product's 32-row blocks. The AVX2 form
// takes at least 96 positions: it widened each panel of the filters once a call, which that kept to
// a few per cent of the call where many channels would have left it 32; with the panels widened at
// preparation, 32 still ran ResNet-18 slower (the rows' widening and a call's fixed work).
size_t tile_positions_for(size_t channels) {
    constexpr size_t most = 192, block = 32, sums_bytes = 32 * 1024;
    const size_t least = best_path() == Path::avx2 ? 3 * block : block;
    return std::clamp(sums_bytes / (channels * sizeof(int32_t)) / block * block, least, most);
}

QX_INT8_LOOP void requantize_u8(const int32_t* sums, size_t count, const float* scale, const int32_t* add,
                                const Bounds& b, uint8_t* y) {
    requantize_channels(sums, count, scale, add, b, y);
}

QX_INT8_LOOP void requantize_s8(const int32_t* sums, size_t count, const float* scale, const int32_t* add,
                                const Bounds& b, int8_t* y) {
    requantize_channels(sums, count, scale, add, b, y);
}

// sums[o * channels + c] += (x[o * step + c] - x_zero) * taps[c] for o < count: one kernel offset
// of a depthwise convolution over a run of output positions that all read inside the data. Each
// product fits 16 bits (|x - x_zero| <= 255, |tap| <= 128: at most 32640), so it is formed in
// 16-bit lanes, twice as many a vector, and only the sums are wide.
QX_INT8_LOOP void accumulate_tap(const uint8_t* x, size_t step, size_t count, size_t channels, int16_t x_zero,
                                 const int16_t* taps, int32_t* sums) {
    for (size_t o = 0; o < count; ++o, x += step, sums += channels)
        for (size_t c = 0; c < channels; ++c)
            sums[c] += int16_t((int16_t(x[c]) - x_zero) * taps[c]);
}

// The sums of a step requantized per Requantize's rule, each channel's scale and added term
// (bias, and the zero point's term of the product) laid out once a run.
class Epilogue {
public:
    // column_term(channel): the integer term the channel's sums need besides the bias.
    template <class Term>
    Epilogue(const Requantize& q, size_t channels, Term column_term)
        : m_signed(q.y_signed), m_wide(wide_loops()) {
        const int32_t low = q.relu ? std::max(q.y_zero, q.y_signed ? -128 : 0) : (q.y_signed ? -128 : 0);
        const int32_t high = q.y_signed ? 127 : 255;
        m_bounds = {float(low - q.y_zero) - 1.0f, float(high - q.y_zero) + 1.0f, float(q.y_zero), float(low),
                    float(high)};
        m_scale.resize(channels);
        m_add.resize(channels);
        for (size_t c = 0; c < channels; ++c) {
            m_scale[c] = q.scale.size() == 1 ? q.scale[0] : q.scale[c];
            m_add[c] = (q.bias.empty() ? 0 : q.bias[c]) + column_term(c);
            m_small_scales = m_small_scales && std::abs(m_scale[c]) < 0.5f;
        }
    }

    // The sums of channels [first, first + count) of `rows` positions (`sums_step` apart) into the
    // results from y[index] (`y_step` apart).
    void store(const int32_t* sums, size_t sums_step, size_t rows, size_t first, size_t count, void* y, size_t index,
               size_t y_step) const {
        if (m_wide)
            return avx512_vnni::requantize(sums, sums_step, rows, count, channels(first),
                                           static_cast<uint8_t*>(y) + index, y_step);
        for (size_t r = 0; r < rows; ++r)
            store(sums + r * sums_step, first, count, y, index + r * y_step);
    }

    // The sums of channels [first, first + count) of one position into the results from y[index].
    void store(const int32_t* sums, size_t first, size_t count, void* y, size_t index) const {
        if (m_signed)
            requantize_s8(sums, count, &m_scale[first], &m_add[first], m_bounds, static_cast<int8_t*>(y) + index);
        else
            requantize_u8(sums, count, &m_scale[first], &m_add[first], m_bounds, static_cast<uint8_t*>(y) + index);
    }

    bool wide() const { return m_wide; }

    // Channels [first, ...) for the vector loops that requantize their own sums.
    ChannelRequantize channels(size_t first) const {
        return {&m_scale[first], &m_add[first], m_bounds, m_signed, m_small_scales};
    }

private:
    bool m_signed;
    bool m_wide;  // the AVX-512 loops (where the product's path is AVX512-VNNI or wider)
    bool m_small_scales = true;
    Bounds m_bounds;
    std::vector<float> m_scale;
    std::vector<int32_t> m_add;
};

// Rows [first, first + count) of the group's windows from channels-last data of `stride`
// channels a position, the group's first at `x`: row o holds, for each kernel offset (rows, then
// columns) the group's channels at the position it reads, x_zero in the padding.
void gather_windows(const uint8_t* x, size_t stride, const reference::ConvGeometry& g, size_t first, size_t count,
                    uint8_t pad, uint8_t* rows) {
    // Locals: the byte stores may alias the geometry, which would read it again for every row.
    const size_t C = g.in_channels, kernel_h = g.kernel[1], kernel_w = g.kernel[2], span = kernel_w * C;
    const size_t out_w = g.out[2], in_w = g.in[2], step_w = g.stride[2];
    const int64_t pad_w = g.pad_begin[2];
    // The output columns whose window row reads only data, one run: there, with unit dilation over
    // a group's whole data, the row is one piece of the data.
    size_t inner_begin = 0, inner_end = 0;
    if (stride == C && g.dilation[2] == 1) {
        int64_t w;
        inner_begin = out_w;
        for (size_t ow = 0; ow < out_w; ++ow)
            if (g.source(2, ow, 0, w) && g.source(2, ow, kernel_w - 1, w)) {
                inner_begin = std::min(inner_begin, ow);
                inner_end = ow + 1;
            }
    }
    const reference::ConvGeometry geometry = g;
    size_t oh = first / out_w, ow = first % out_w;
    for (size_t r = 0; r < count; ++r) {
        uint8_t* row = rows + r * kernel_h * span;
        for (size_t kh = 0; kh < kernel_h; ++kh, row += span) {
            int64_t h, w;
            if (!geometry.source(1, oh, kh, h)) {
                std::memset(row, pad, span);
                continue;
            }
            const uint8_t* line = x + size_t(h) * in_w * stride;
            if (ow >= inner_begin && ow < inner_end) {
                copy_short(line + size_t(int64_t(ow * step_w) - pad_w) * stride, span, row);
                continue;
            }
            for (size_t kw = 0; kw < kernel_w; ++kw) {
                if (geometry.source(2, ow, kw, w))
                    copy_short(line + size_t(w) * stride, C, row + kw * C);
                else
                    std::memset(row + kw * C, pad, C);
            }
        }
        if (++ow == out_w) {
            ow = 0;
            ++oh;
        }
    }
}

bool reads_in_place(const reference::ConvGeometry& g) {
    return g.kernel_size() == 1 && g.stride[1] == 1 && g.stride[2] == 1 && g.pad_begin[1] == 0 &&
           g.pad_begin[2] == 0 && g.in == g.out;
}

// Blocks of output channels (multiples of a panel) to split each tile into, so that a step of
// few positions still gives each of `threads` threads work.
size_t column_blocks(size_t items, size_t N, size_t threads) {
    const size_t panels = (N + panel_width - 1) / panel_width, wanted = 2 * threads;
    return items >= wanted ? 1 : std::min(panels, (wanted + items - 1) / items);
}

// The threads a product of `rows` x `columns` results of K products each is worth, by its
// elementary operations: about 32 products an operation in AMX tiles and 8 in vectors, one a
// result for the requantization, and two a byte of the windows gathered (`gathered` a row; the rates
// of MobileNetV2's and ResNet-18's steps at one thread; MobileNetV2's first layer, 3 channels,
// spends more than half its time gathering). A tile computes 16 rows however few are wanted, so
// fewer rows (a classifier's one) cost as much as 16.
size_t product_threads(size_t rows, size_t columns, size_t K, size_t gathered) {
    const size_t products_per_work = best_path() == Path::amx ? 32 : 8, tile_rows = 16;
    return threads_for(std::max(rows, tile_rows) * columns * (K / products_per_work + 1) + 2 * rows * gathered);
}

}  // namespace

PreparedConv::PreparedConv(const int8_t* filters, const reference::ConvGeometry& geometry) : m_geometry(geometry) {
    const auto& g = m_geometry;
    const size_t C = g.in_channels, window = g.kernel_size(), K = C * window;
    if (depthwise()) {
        m_taps.resize(g.groups * window);
        m_tap_sums.assign(g.groups, 0);
        for (size_t c = 0; c < g.groups; ++c)
            for (size_t k = 0; k < window; ++k) {
                m_taps[k * g.groups + c] = filters[c * window + k];
                m_tap_sums[c] += filters[c * window + k];
            }
        m_packed = pack_depthwise_taps(filters, g);
        return;
    }
    // The windows are gathered channels last: each filter reordered to (kernel offset, channel).
    std::vector<int8_t> reordered(K * g.out_channels);
    for (size_t group = 0; group < g.groups; ++group) {
        const int8_t* own = filters + group * g.out_channels * K;
        for (size_t j = 0; j < g.out_channels; ++j)
            for (size_t c = 0; c < C; ++c)
                for (size_t k = 0; k < window; ++k)
                    reordered[j * K + k * C + c] = own[j * K + c * window + k];
        m_groups.push_back(prepare_b(reordered.data(), K, g.out_channels, 1, K));
    }
}

void PreparedConv::unpack(int8_t* filters) const {
    const auto& g = m_geometry;
    const size_t C = g.in_channels, window = g.kernel_size(), K = C * window;
    if (depthwise()) {
        for (size_t c = 0; c < g.groups; ++c)
            for (size_t k = 0; k < window; ++k)
                filters[c * window + k] = static_cast<int8_t>(m_taps[k * g.groups + c]);
        return;
    }
    for (size_t group = 0; group < g.groups; ++group) {
        int8_t* own = filters + group * g.out_channels * K;
        for (size_t j = 0; j < g.out_channels; ++j)
            for (size_t c = 0; c < C; ++c)
                for (size_t k = 0; k < window; ++k)
                    own[j * K + c * window + k] = static_cast<int8_t>(m_groups[group].at(k * C + c, j));
    }
}

bool PreparedConv::depthwise() const {
    return m_geometry.groups > 1 && m_geometry.in_channels == 1 && m_geometry.out_channels == 1 &&
           m_geometry.kernel[0] == 1;
}

void PreparedConv::run(const uint8_t* x, void* y, const Requantize& q) const {
    if (depthwise())
        return run_depthwise(x, y, q);
    const auto& g = m_geometry;
    const size_t K = g.in_channels * g.kernel_size(), N = g.out_channels, positions = g.out_size();
    const size_t in_channels = g.groups * g.in_channels, out_channels = g.groups * N;
    const size_t tile_positions = tile_positions_for(N);
    const size_t tiles = (positions + tile_positions - 1) / tile_positions;
    const bool in_place = reads_in_place(g);
    const size_t threads =
        product_threads(g.batch * positions, out_channels, K, in_place ? 0 : in_channels * g.kernel_size());
    const size_t items = g.batch * g.groups * tiles, blocks = column_blocks(items, N, threads);
    const size_t block_width = (N + panel_width * blocks - 1) / (panel_width * blocks) * panel_width;
    const Epilogue epilogue(q, out_channels, [&](size_t channel) {
        return -q.x_zero * m_groups[channel / N].column_sums[channel % N];
    });
    // The AVX2 product requantizes its sums in its tile's registers.
    const bool requantized_in_tiles = best_path() == Path::avx2;
    const auto step = [&](size_t item) {
        const size_t block = item % blocks, tile = item / blocks % tiles, group = item / blocks / tiles % g.groups;
        const size_t n = item / blocks / tiles / g.groups;
        const size_t first = tile * tile_positions, count = std::min(tile_positions, positions - first);
        const size_t col_begin = block * block_width, col_end = std::min(N, col_begin + block_width);
        if (col_begin >= col_end)
            return;
        // Leases, not resized vectors: a vector grown back after a short tile would fill it again.
        ScratchLease<uint8_t> rows(in_place ? 0 : count * K);
        const uint8_t* data = x + n * in_channels * g.in_size() + group * g.in_channels;
        const uint8_t* a = data + first * in_channels;
        size_t lda = in_channels;
        if (!in_place) {
            gather_windows(data, in_channels, g, first, count, static_cast<uint8_t>(q.x_zero), rows.data());
            a = rows.data();
            lda = K;
        }
        const size_t y_index = (n * positions + first) * out_channels + group * N + col_begin;
        if (requantized_in_tiles)
            return avx2::gemm_requantized(a, lda, count, m_groups[group], col_begin, col_end,
                                          epilogue.channels(group * N + col_begin), static_cast<uint8_t*>(y) + y_index,
                                          out_channels);
        ScratchLease<int32_t> sums(count * N);
        gemm(a, lda, count, m_groups[group], col_begin, col_end, sums.data(), N);
        epilogue.store(sums.data() + col_begin, N, count, group * N + col_begin, col_end - col_begin, y, y_index,
                       out_channels);
    };
    const size_t total = items * blocks;
    if (threads >= max_threads())
        return parallel_for(total, step);
    // Worth fewer threads than the arena has: a run of the items each.
    const size_t parts = std::min(threads, total);
    parallel_parts(parts, [&](size_t part) {
        const auto [first, end] = even_range(part, parts, total);
        for (size_t item = first; item < end; ++item)
            step(item);
    });
}

// A row of output positions at a time, split into blocks of 64 channels with AVX512-VNNI
// (avx512_vnni::depthwise_row, a pair of rows where its four interleaved input rows serve two; its
// sums of unshifted bytes leave x_zero times the taps' sum to the added term); with AVX2 a position
// at a time over the kernel offsets that read data (avx2::depthwise_row); else each kernel offset
// adds its tap over the run of positions whose window reads inside the data there (the padding
// holds the zero point, a zero once shifted, so the others add nothing), every channel of a
// position at once. Rows (and blocks) join into chunks of enough work for a thread each.
void PreparedConv::run_depthwise(const uint8_t* x, void* y, const Requantize& q) const {
    const auto& g = m_geometry;
    const size_t C = g.groups, kw_n = g.kernel[2], out_w = g.out[2], rows = g.batch * g.out[1];
    const bool vnni = wide_loops();
    const Epilogue epilogue(q, C, [&](size_t c) { return vnni ? -q.x_zero * m_tap_sums[c] : 0; });
    if (vnni) {
        std::vector<float> scale;
        std::vector<int32_t> add;
        const auto channels = interleave_channels(epilogue.channels(0), C, scale, add);
        const size_t blocks = (C + 63) / 64, scratch = depthwise_columns_bytes(g);
        const size_t per_item = depthwise_row_pairs(g) ? 2 : 1, out_h = g.out[1];
        const size_t runs = (out_h + per_item - 1) / per_item, work = per_item * out_w * 64 * g.kernel_size();
        return parallel_for(g.batch * runs * blocks, grain_for(work), [&](size_t begin, size_t end) {
            ScratchLease<uint8_t> columns(scratch);
            for (size_t item = begin; item < end; ++item) {
                const size_t n = item / blocks / runs, oh = item / blocks % runs * per_item;
                avx512_vnni::depthwise_row(x + n * g.in_size() * C, g, oh, std::min(per_item, out_h - oh),
                                           item % blocks, m_packed.data(), static_cast<uint8_t>(q.x_zero), channels,
                                           columns.data(), static_cast<uint8_t*>(y) + (n * out_h + oh) * out_w * C);
            }
        });
    }
    const size_t grain = grain_for(out_w * C * g.kernel_size());
    if (best_path() != Path::plain) {
        const auto channels = epilogue.channels(0);
        return parallel_for(rows, grain, [&](size_t begin, size_t end) {
            for (size_t item = begin; item < end; ++item)
                avx2::depthwise_row(x + item / g.out[1] * g.in_size() * C, g, item % g.out[1], m_taps.data(),
                                    static_cast<int16_t>(q.x_zero), channels,
                                    static_cast<uint8_t*>(y) + item * out_w * C);
        });
    }
    const auto row = [&](size_t item) {
        const size_t n = item / g.out[1], oh = item % g.out[1];
        thread_local std::vector<int32_t> sums;
        sums.assign(out_w * C, 0);
        const uint8_t* plane = x + n * g.in_size() * C;
        for (size_t kh = 0; kh < g.kernel[1]; ++kh) {
            int64_t h;
            if (!g.source(1, oh, kh, h))
                continue;
            for (size_t kw = 0; kw < kw_n; ++kw) {
                size_t begin, end;
                int64_t w;
                if (!inside_run(g, 2, kw, out_w, begin, end, w))
                    continue;
                accumulate_tap(plane + (size_t(h) * g.in[2] + size_t(w)) * C, g.stride[2] * C, end - begin, C,
                               static_cast<int16_t>(q.x_zero),
                               m_taps.data() + (kh * kw_n + kw) * C, sums.data() + begin * C);
            }
        }
        for (size_t ow = 0; ow < out_w; ++ow)
            epilogue.store(sums.data() + ow * C, 0, C, y, (item * out_w + ow) * C);
    };
    parallel_for(rows, grain, [&](size_t begin, size_t end) {
        for (size_t item = begin; item < end; ++item)
            row(item);
    });
}

}  // namespace qx::kernels::int8
