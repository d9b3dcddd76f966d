#include "quorvix/kernels/convolution.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "conv_depthwise.hpp"
#include "conv_direct.hpp"
#include "conv_live_taps.hpp"
#include "conv_pointwise.hpp"
#include "conv_rows.hpp"
#include "conv_winograd.hpp"
#include "gemm/gemm_panels.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/cpu_features.hpp"
#include "quorvix/kernels/gemm.hpp"
#include "quorvix/kernels/pooling.hpp"
#include "scratch.hpp"
#include "short_copy.hpp"

namespace qx::kernels {

namespace {

using reference::ConvGeometry;
using direct::direct_convolution;
using direct::pack_filters;
using direct::packed_size;
using direct::unpack_filters;

// Elements of one tile of im2col columns: it stays in the second-level cache while the filters
// pass over it.
constexpr size_t tile_elements = size_t{1} << 17;
// Output positions of a tile come in multiples of this (the widest panel of the product), and
// number at least tile_min_positions: every tile passes all the filters of its piece through the
// core, which a few positions would not repay.
constexpr size_t position_step = 32;
constexpr size_t tile_min_positions = 64;

// The whole result rows from oh on (oh's data row ih inside the data) that window_rows copies in
// one call: within the `left` columns of a tile and the depth, while their data rows lie inside
// the data. 0 where it does not serve: strides along the row above 2, no vector instruction set.
size_t whole_rows_inside(const ConvGeometry& g, size_t oh, int64_t ih, size_t left) {
    if (g.stride[2] > 2 || !has_avx2_fma())
        return 0;
    const auto last_inside = (static_cast<int64_t>(g.in[1]) - 1 - ih) / static_cast<int64_t>(g.stride[1]);
    return std::min({left / g.out[2], g.out[1] - oh, static_cast<size_t>(last_inside) + 1});
}

// `rows` whole result rows of a window's columns from the data row `row` on, at the row's span of
// outputs that read inside it: conv_direct.hpp's window_rows.
void window_rows(const float* row, const ConvGeometry& g, Span span, int64_t offset, size_t rows, float* dst) {
    const float* first = span.lo < span.hi ? row + (static_cast<int64_t>(span.lo * g.stride[2]) + offset) : row;
    const size_t step = g.stride[1] * g.in[2];
    if (has_avx512())
        direct::window_rows_avx512(first, step, g.stride[2], rows, span.lo, span.hi, g.out[2], dst);
    else
        direct::window_rows_avx2(first, step, g.stride[2], rows, span.lo, span.hi, g.out[2], dst);
}

// Rows [first, last) of the im2col columns of the output positions p0 .. p0 + count - 1, rows
// ordered (channel, kd, kh, kw) as reference::im2col has them: row first + r at cols[r * ld + j];
// ld is count unless given.
template <class T>
void im2col_tile(const T* data, const ConvGeometry& g, size_t p0, size_t count, size_t first, size_t last, T* cols,
                 size_t ld = 0) {
    const size_t row_gap = ld ? ld - count : 0;
    // Runs are rows of the output, in small images a few floats long.
    const auto copy = [](const T* src, size_t n, T* dst) {
        if constexpr (std::is_same_v<T, float>)
            copy_short(src, n, dst);
        else
            std::copy_n(src, n, dst);
    };
    const auto fill = [](T* dst, size_t n) {
        if constexpr (std::is_same_v<T, float>)
            fill_short(dst, n, 0.0f);
        else
            std::fill_n(dst, n, T(0));
    };
    // Per kw, the outputs of a row that read inside the data row: the same for every row.
    constexpr size_t kept_spans = 16;
    Span kept[kept_spans];
    std::vector<Span> more(g.kernel[2] > kept_spans ? g.kernel[2] : 0);
    Span* spans = more.empty() ? kept : more.data();
    for (size_t kw = 0; kw < g.kernel[2]; ++kw)
        spans[kw] = inside(0, g.out[2], g.stride[2], static_cast<int64_t>(kw * g.dilation[2]) - g.pad_begin[2], g.in[2]);
    const size_t window = g.kernel_size(), plane_taps = g.kernel[1] * g.kernel[2];
    T* dst = cols;
    for (size_t r = first; r < last; ++r) {
        const size_t c = r / window, tap = r % window;
        const size_t kd = tap / plane_taps, kh = tap / g.kernel[2] % g.kernel[1], kw = tap % g.kernel[2];
        const T* plane = data + c * g.in_size();
        const int64_t offset = static_cast<int64_t>(kw * g.dilation[2]) - g.pad_begin[2];
        size_t ow = p0 % g.out[2], oh = p0 / g.out[2] % g.out[1], od = p0 / g.out[2] / g.out[1];
        for (size_t left = count; left > 0;) {
            const size_t run = std::min(g.out[2] - ow, left);
            int64_t id = 0, ih = 0;
            if (g.source(0, od, kd, id) && g.source(1, oh, kh, ih)) {
                const T* row = plane + (static_cast<size_t>(id) * g.in[1] + static_cast<size_t>(ih)) * g.in[2];
                if constexpr (std::is_same_v<T, float>) {
                    if (const size_t rows = ow == 0 ? whole_rows_inside(g, oh, ih, left) : 0; rows > 0) {
                        window_rows(row, g, spans[kw], offset, rows, dst);
                        dst += rows * run;
                        left -= rows * run;
                        oh += rows - 1;
                        if (++oh == g.out[1]) {
                            oh = 0;
                            ++od;
                        }
                        continue;
                    }
                }
                // The row's inside span cut to this run.
                const size_t lo = std::clamp(spans[kw].lo, ow, ow + run);
                const size_t hi = std::clamp(spans[kw].hi, lo, ow + run);
                fill(dst, lo - ow);
                T* d = dst + (lo - ow);
                if (g.stride[2] == 1 && lo < hi) {
                    // Inside the span every read lies within the row.
                    copy(row + (static_cast<int64_t>(lo) + offset), hi - lo, d);
                } else if (lo < hi) {
                    copy_strided(row + (static_cast<int64_t>(lo * g.stride[2]) + offset), hi - lo, g.stride[2], d);
                }
                fill(dst + (hi - ow), run - (hi - ow));
            } else {
                fill(dst, run);
            }
            dst += run;
            left -= run;
            ow = 0;
            if (++oh == g.out[1]) {
                oh = 0;
                ++od;
            }
        }
        dst += row_gap;
    }
}

// y[i] += weight * x[i]; the rows never overlap, which lets the loop vectorise.
template <class T>
void axpy(T* __restrict y, const T* __restrict x, T weight, size_t count) {
    for (size_t i = 0; i < count; ++i)
        y[i] += weight * x[i];
}

// One input channel per group: each output plane is a weighted sum of shifted rows of its input
// plane, accumulated row by row.
template <class T>
void depthwise_rows(const T* data, const T* filters, T* out, const ConvGeometry& g, const Epilogue<T>& e) {
    const size_t multiplier = g.out_channels, planes = g.batch * g.groups * multiplier;
    const size_t ksize = g.kernel_size(), out_size = g.out_size();
    parallel_for(planes, grain_for(out_size * ksize), [&](size_t begin, size_t end) {
        for (size_t p = begin; p < end; ++p) {
            const T* plane = data + p / multiplier * g.in_size();
            const T* w = filters + p % (g.groups * multiplier) * ksize;
            T* y = out + p * out_size;
            std::fill(y, y + out_size, T(0));
            for (size_t od = 0; od < g.out[0]; ++od)
                for (size_t oh = 0; oh < g.out[1]; ++oh) {
                    T* row_out = y + (od * g.out[1] + oh) * g.out[2];
                    for (size_t kd = 0; kd < g.kernel[0]; ++kd)
                        for (size_t kh = 0; kh < g.kernel[1]; ++kh) {
                            int64_t id = 0, ih = 0;
                            if (!g.source(0, od, kd, id) || !g.source(1, oh, kh, ih))
                                continue;
                            const T* row = plane + (static_cast<size_t>(id) * g.in[1] + static_cast<size_t>(ih)) * g.in[2];
                            for (size_t kw = 0; kw < g.kernel[2]; ++kw) {
                                const T weight = w[(kd * g.kernel[1] + kh) * g.kernel[2] + kw];
                                const int64_t offset = static_cast<int64_t>(kw * g.dilation[2]) - g.pad_begin[2];
                                const Span span = inside(0, g.out[2], g.stride[2], offset, g.in[2]);
                                if (g.stride[2] == 1 && span.lo < span.hi) {
                                    axpy(row_out + span.lo, row + (static_cast<int64_t>(span.lo) + offset), weight,
                                         span.hi - span.lo);
                                } else {
                                    for (size_t o = span.lo; o < span.hi; ++o)
                                        row_out[o] += weight * row[static_cast<int64_t>(o * g.stride[2]) + offset];
                                }
                            }
                        }
                }
            if (!e.empty())
                apply_epilogue_row(y, out_size, e.bias ? e.bias + p % (g.groups * multiplier) : nullptr, e);
        }
    });
}


// One input channel per group: the depthwise kernels' filters, which no prepared form serves.
bool depthwise_shape(const ConvGeometry& g) {
    return g.in_channels == 1 && g.groups > 1;
}

bool is_pointwise(const ConvGeometry& g) {
    bool direct = g.kernel_size() == 1;
    for (size_t a = 0; a < 3; ++a)
        direct = direct && g.stride[a] == 1 && g.pad_begin[a] == 0 && g.in[a] == g.out[a];
    return direct;
}

// --- Positions as the product's rows -------------------------------------------------------------

// The product's vectors run along its columns, in panels of 32 (AVX-512) or 16 (AVX2). With the
// output positions there, a 7x7 image (49) leaves a quarter of its multiply-adds in the empty part
// of the last panel, a 14x14 one (196) an eighth. With the output channels there instead (the
// transposed filters as B) the positions are the rows, of which a block computes only those that
// exist; the result is then transposed into the output planes. Images of fewer positions than a
// block of rows take this form too: positions on the columns filled 4 of 32 lanes for a 2x2 image,
// and the images of a batch stack into one product that streams the filters once (a 512-channel
// 3x3 layer on 2x2 images, 9.4 MB of filters, went from 3.1 to 0.8 ms for two images). A single
// position is the matrix-vector product's (Path::vector).
constexpr size_t rows_min_positions = 2;
// Positions up to which the transposed result stays small enough to pass through the cache.
constexpr size_t rows_max_positions = 512;
// Rows up to which the positions of several images share one product, on more than one thread.
// On one, a product per image: at batch 16 its gathered columns (0.9 MB for 512x7x7 3x3) stay in
// the second-level cache where three images' (2.7 MB) did not, which repays reading the filters
// three times as often (docs/performance.md); on two and eight threads the stacked runs win.
constexpr size_t stack_max_rows = 192;

size_t panel_width() {
    return has_avx512() ? panels::avx512.width : panels::avx2.width;
}

// The share of a row of panels of `width` that `n` columns fill.
double filled(size_t n, size_t width) {
    return static_cast<double>(n) / static_cast<double>(ceil_div(n, width) * width);
}

// Whether the multiply-adds saved repay the transpose and the result's second pass through the
// cache, which cost about as much as 48 terms of each output (measured on 1x1 layers of 80 to
// 1024 input channels at 14x14: with 256 and fewer the rows lost).
bool positions_as_rows(const ConvGeometry& g) {
    const size_t size = g.out_size(), width = panel_width(), patch = g.in_channels * g.kernel_size();
    // Its gathers address a plane by 32-bit offsets.
    if (!has_avx2_fma() || depthwise_shape(g) || size < rows_min_positions || size > rows_max_positions ||
        g.in_size() > INT32_MAX)
        return false;
    const double saved = filled(g.out_channels, width) / filled(size, width) - 1.0;
    return saved * static_cast<double>(patch) > 48.0;
}

// How the rows form cuts a run's product: chunks of `chunk` rows (whole blocks of the kernel)
// times groups of `columns` output channels (whole panels), each an item of one parallel region
// on `threads` threads.
struct RowsSplit {
    size_t chunk, columns, threads;
};

// The split whose slowest thread finishes first, among those of equal items: items beyond a
// multiple of the threads wait for a round of their own, and each item costs a task's start.
RowsSplit split_rows(size_t rows, size_t channels, size_t patch) {
    const panels::Kernel& kernel = has_avx512() ? panels::avx512 : panels::avx2;
    const size_t blocks = ceil_div(rows, kernel.rows), panel_count = ceil_div(channels, kernel.width);
    const size_t work = rows * channels * std::max<size_t>(patch, 1);
    const size_t threads = std::min(max_threads(), std::max<size_t>(1, work / panels::thread_min_work));
    RowsSplit best{blocks * kernel.rows, panel_count * kernel.width, threads};
    size_t best_cost = SIZE_MAX;
    for (size_t cuts = 1; cuts <= std::min(blocks, 2 * threads); ++cuts) {
        const size_t chunk_blocks = ceil_div(blocks, cuts), chunks = ceil_div(blocks, chunk_blocks);
        for (size_t pieces = 1; pieces <= std::min(panel_count, 2 * threads); ++pieces) {
            const size_t piece_panels = ceil_div(panel_count, pieces), groups = ceil_div(panel_count, piece_panels);
            const size_t chunk = chunk_blocks * kernel.rows, columns = piece_panels * kernel.width;
            const size_t cost = ceil_div(chunks * groups, threads) * (chunk * columns * patch + parallel_min_work);
            if (cost < best_cost) {
                best_cost = cost;
                best = {chunk, columns, threads};
            }
        }
    }
    return best;
}

// Rows [m0, m0 + m) of a run of images from n0 on, `size` positions each, image by image:
// f(image, first position, count, row).
template <class F>
void run_segments(size_t n0, size_t size, size_t m0, size_t m, F&& f) {
    for (size_t row = m0; row < m0 + m;) {
        const size_t image = n0 + row / size, p = row % size, count = std::min(size - p, m0 + m - row);
        f(image, p, count, row);
        row += count;
    }
}

// Where each tap of each output position's window reads its channel's plane, at
// offsets[tap * size + position]; -1 in the padding. The rows form gathers its row blocks through
// it, a few positions at a time, which im2col's runs along the result rows would cut short.
std::vector<int32_t> window_offsets(const ConvGeometry& g) {
    const size_t size = g.out_size();
    std::vector<int32_t> offsets(g.kernel_size() * size, -1);
    int32_t* at = offsets.data();
    for (size_t kd = 0; kd < g.kernel[0]; ++kd)
        for (size_t kh = 0; kh < g.kernel[1]; ++kh)
            for (size_t kw = 0; kw < g.kernel[2]; ++kw)
                for (size_t od = 0; od < g.out[0]; ++od)
                    for (size_t oh = 0; oh < g.out[1]; ++oh)
                        for (size_t ow = 0; ow < g.out[2]; ++ow, ++at) {
                            int64_t id = 0, ih = 0, iw = 0;
                            if (g.source(0, od, kd, id) && g.source(1, oh, kh, ih) && g.source(2, ow, kw, iw))
                                *at = static_cast<int32_t>((id * static_cast<int64_t>(g.in[1]) + ih) *
                                                               static_cast<int64_t>(g.in[2]) + iw);
                        }
    return offsets;
}

void gather_rows(const direct::GatherRows& job) {
    if (has_avx512())
        direct::gather_rows_avx512(job);
    else
        direct::gather_rows_avx2(job);
}

// Slices of the input channels into which the rows form cuts a run's product, each thread
// multiplying the columns of its slice by the matching rows of the filters; 1: no cut. Where all
// rows make one chunk, every piece of output channels read the whole laid-out data (1.1 MB for
// 512x7x7 3x3, laid out by the other cores); cut along the patch, each thread gathers the columns
// of its own channels and reads back from the others only their sums for its piece of channels.
// Taken where the slices' products together hold no more floats than the laid-out data.
size_t depth_slices(const RowsSplit& split, size_t rows, const ConvGeometry& g, bool in_place) {
    const size_t slices = std::min(split.threads, g.in_channels);
    if (in_place || slices == 1 || split.chunk < rows || slices * g.out_channels > g.in_channels * g.kernel_size())
        return 1;
    return slices;
}

// The block of the product's rows from row b on (of a run's `rows` positions from image n0 on):
// rows [k0, k1) of its columns, gathered through the taps' offsets into `block` as PreparedA lays
// a block out (column k0 + k of row b + i at block[k * block_rows + i]).
void gather_block(const float* group_data, const std::vector<int32_t>& offsets, const ConvGeometry& g, size_t n0,
                  size_t rows, size_t b, size_t block_rows, size_t k0, size_t k1, float* block) {
    const size_t size = g.out_size(), image_floats = g.groups * g.in_channels * g.in_size();
    run_segments(n0, size, b, std::min(block_rows, rows - b), [&](size_t image, size_t p, size_t count, size_t row) {
        gather_rows({group_data + image * image_floats, offsets.data(), g.in_size(), g.kernel_size(), size, p, count,
                     k0, k1, block + (row - b), block_rows});
    });
}

// Rows [k0, k1) of a run's columns, all its blocks, into `laid_out`, whose K starts at k0.
void gather_laid_out(const float* group_data, const std::vector<int32_t>& offsets, const ConvGeometry& g,
                     size_t n0, size_t rows, size_t k0, size_t k1, PreparedA& laid_out) {
    const size_t block_rows = laid_out.rows(), depth = PreparedA::depth_step();
    for (size_t r0 = 0; r0 < k1 - k0; r0 += depth) {
        const size_t r1 = std::min(k1 - k0, r0 + depth);
        for (size_t b = 0; b < rows; b += block_rows)
            gather_block(group_data, offsets, g, n0, rows, b, block_rows, k0 + r0, k0 + r1, laid_out.at(b, r0, r1 - r0));
    }
}

// A run's product cut into `slices` of the input channels: the first region gathers each slice's
// columns into the product's row blocks and multiplies them into a product of its own, the second
// sums them by pieces of output channels, applies the epilogue and writes the pieces out.
void rows_by_depth(const float* group_data, const std::vector<int32_t>& offsets, const PreparedB& filters_b, float* out,
                   const ConvGeometry& g, const Epilogue<float>& e, size_t group, size_t n0, size_t rows,
                   size_t slices) {
    const size_t window = g.kernel_size(), size = g.out_size(), channels = g.out_channels;
    ScratchLease<float> products(slices * rows * channels);
    parallel_for(slices, 1, [&](size_t begin, size_t end) {
        for (size_t slice = begin; slice < end; ++slice) {
            const auto [first_channel, end_channel] = even_range(slice, slices, g.in_channels);
            const size_t k0 = first_channel * window, k1 = end_channel * window;
            const GemmShape shape{true, true, rows, channels, k1 - k0, rows, k1 - k0, channels};
            PreparedA laid_out(shape);
            gather_laid_out(group_data, offsets, g, n0, rows, k0, k1, laid_out);
            detail::gemm_serial_columns(shape, nullptr, filters_b, 0, products.data() + slice * rows * channels, {},
                                        &laid_out, 0, k0);
        }
    });
    const size_t piece = ceil_div(ceil_div(channels, slices), 8) * 8, pieces = ceil_div(channels, piece);
    parallel_for(pieces, 1, [&](size_t begin, size_t end) {
        ScratchLease<float> sum(rows * piece);
        for (size_t item = begin; item < end; ++item) {
            const size_t c0 = item * piece, count = std::min(piece, channels - c0);
            for (size_t i = 0; i < rows; ++i) {
                float* __restrict to = sum.data() + i * count;
                const float* from = products.data() + i * channels + c0;
                std::copy_n(from, count, to);
                for (size_t slice = 1; slice < slices; ++slice)
                    axpy(to, from + slice * rows * channels, 1.0f, count);
            }
            const float* bias = e.bias ? e.bias + group * channels + c0 : nullptr;
            run_segments(n0, size, 0, rows, [&](size_t image, size_t p, size_t positions, size_t row) {
                float* y = out + ((image * g.groups + group) * channels + c0) * size + p;
                panels::transpose_avx2(sum.data() + row * count, count, positions, count, y, size);
                for (size_t c = 0; c < count; ++c)
                    apply_epilogue_row(y + c * size, positions, bias ? bias + c : nullptr, before_residual(e));
                if (e.residual)
                    add_residual(y, out, count, positions, size, e);
            });
        }
    });
}

// Per group and run of images: result = columns^T * filters^T, the columns being the data itself
// for a 1x1 window that reads it in place, else gathered. The runs stack the positions of several
// small images into one product, which then passes the filters through the core once for all of
// them. Two parallel regions per run: the first gathers the columns and lays them out in the
// kernel's row blocks, a range of K for some blocks of rows per item; in the second each item multiplies a chunk of
// rows by a group of the filters' panels and transposes its piece of the result into the output
// planes while it is in cache.
void rows_product(const float* data, const float* filters, float* out, const ConvGeometry& g,
                  const Epilogue<float>& e, const PreparedFilters* prepared) {
    const size_t patch = g.in_channels * g.kernel_size(), size = g.out_size();
    // Runs of equal size whose rows fit one chunk of the product (192 rows; one image on one
    // thread), within which every panel of filters serves all rows while in cache.
    const size_t most_rows = max_threads() == 1 ? size : stack_max_rows;
    const size_t run = ceil_div(g.batch, ceil_div(g.batch, std::max<size_t>(1, most_rows / size)));
    const bool in_place = is_pointwise(g) && run == 1;
    const RowsSplit split = split_rows(run * size, g.out_channels, patch);
    const size_t image_floats = g.groups * g.in_channels * g.in_size();
    // The taps' offsets into a plane, through which the blocks of rows are gathered.
    const std::vector<int32_t> offsets = in_place ? std::vector<int32_t>{} : window_offsets(g);
    for (size_t group = 0; group < g.groups; ++group) {
        // The transposed filters as the product's B: prepared with the model, or laid out here
        // when they were not (or were made under another cap of the instruction set).
        const PreparedB* filters_b = prepared ? prepared->transposed(group) : nullptr;
        std::shared_ptr<const PreparedB> own;
        if (!filters_b || filters_b->width() != panel_width()) {
            own = prepare_b({true, true, 0, g.out_channels, patch, 0, patch, 0}, filters + group * g.out_channels * patch);
            filters_b = own.get();
        }
        // The bias runs along the columns of the product: one per output channel.
        Epilogue<float> columns = before_residual(e);
        columns.bias_per_row = false;
        const float* group_data = data + group * g.in_channels * g.in_size();
        for (size_t n0 = 0; n0 < g.batch; n0 += run) {
            const size_t rows = std::min(run, g.batch - n0) * size;
            const size_t slices = depth_slices(split, rows, g, in_place);
            if (slices > 1) {
                rows_by_depth(group_data, offsets, *filters_b, out, g, e, group, n0, rows, slices);
                continue;
            }
            const size_t chunks = ceil_div(rows, split.chunk), pieces = ceil_div(g.out_channels, split.columns);
            const auto segments = [&](size_t m0, size_t m, auto&& f) { run_segments(n0, size, m0, m, f); };
            // Read in place or gathered straight into the row blocks: the product reads those alone.
            const float* a = in_place ? group_data + n0 * image_floats : nullptr;
            const GemmShape shape{true, true, rows, g.out_channels, patch, in_place ? size : rows, patch, g.out_channels};
            PreparedA laid_out(shape);
            // Gathered and laid out by ranges of K and blocks of rows: the run's rows often make a
            // single chunk of the product, which as one item would keep the other threads waiting.
            const size_t block_rows = laid_out.rows(), depth = PreparedA::depth_step();
            const size_t blocks = ceil_div(rows, block_rows), ranges = ceil_div(patch, depth);
            parallel_for(ranges * blocks, grain_for(2 * block_rows * depth), [&](size_t begin, size_t end) {
                while (begin < end) {
                    // The blocks from `begin` on within one range of K.
                    const size_t k0 = begin / blocks * depth, k1 = std::min(patch, k0 + depth);
                    const size_t b0 = begin % blocks, b1 = std::min(blocks, b0 + (end - begin));
                    const size_t m0 = b0 * block_rows, m = std::min(rows, b1 * block_rows) - m0;
                    if (in_place) {
                        laid_out.fill(shape, a, m0, m, k0, depth);
                    } else {
                        for (size_t b = m0; b < m0 + m; b += block_rows)
                            gather_block(group_data, offsets, g, n0, rows, b, block_rows, k0, k1,
                                         laid_out.at(b, k0, k1 - k0));
                    }
                    begin += b1 - b0;
                }
            });
            parallel_for(chunks * pieces, 1, [&](size_t begin, size_t end) {
                ScratchLease<float> result(split.chunk * split.columns);
                for (size_t item = begin; item < end; ++item) {
                    const size_t m0 = item / pieces * split.chunk, c0 = item % pieces * split.columns;
                    const size_t m = std::min(split.chunk, rows - m0), count = std::min(split.columns, g.out_channels - c0);
                    Epilogue<float> piece = columns;
                    piece.bias = e.bias ? e.bias + group * g.out_channels + c0 : nullptr;
                    const GemmShape part{true, true, m, count, patch, shape.lda, patch, count};
                    detail::gemm_serial_columns(part, a ? a + m0 : nullptr, *filters_b, c0, result.data(), piece, &laid_out, m0);
                    segments(m0, m, [&](size_t image, size_t p, size_t positions, size_t row) {
                        float* y = out + ((image * g.groups + group) * g.out_channels + c0) * size + p;
                        panels::transpose_avx2(result.data() + (row - m0) * count, count, positions, count, y, size);
                        if (e.residual)
                            add_residual(y, out, count, positions, size, e);
                    });
                }
            });
        }
    }
}

// Multiply-adds that gathering one element of a window's data costs (im2col's columns, a strided
// layer's sub-grid): scattered reads from planes that other cores wrote.
constexpr size_t gather_cost = 8;

// How im2col tiles cut a convolution: `step` output positions per tile (whole panels of the
// product but for the last tile of an image) times `channels` output channels per piece, each
// pair an item of one parallel region.
struct TileSplit {
    size_t step, channels;
};

// The split whose slowest thread finishes first. An item costs its multiply-adds (its positions
// rounded up to whole panels), the copies of its columns (into the product's panels, and before
// that im2col's unless the data is read in place: every piece of channels repeats them) and a
// task's start; items beyond a multiple of the threads wait for a round of their own. Tiles stay
// small enough for their columns to stay in the cache. 784 positions of 512 channels on eight
// threads: two tiles times four pieces, where seven tiles times two pieces took two rounds.
TileSplit split_tiles(size_t images, size_t size, size_t channels, size_t patch, size_t rows_step, bool in_place) {
    patch = std::max<size_t>(patch, 1);
    const size_t work = images * channels * size * patch;
    const size_t threads = std::min(max_threads(), std::max<size_t>(1, work / parallel_min_work));
    const size_t most_step = std::max(tile_min_positions, tile_elements / patch / position_step * position_step);
    const size_t least_tiles = ceil_div(size, most_step);
    const auto tile_step = [&](size_t tiles) {
        return std::min(size, ceil_div(ceil_div(size, tiles), position_step) * position_step);
    };
    const auto piece_channels = [&](size_t pieces) {
        return ceil_div(ceil_div(channels, pieces), rows_step) * rows_step;
    };
    TileSplit best{tile_step(least_tiles), piece_channels(1)};
    if (threads == 1)
        return best;
    // Multiply-adds a copied column element costs: the product's copy, and im2col's gather.
    const size_t copy_cost = in_place ? 4 : 4 + gather_cost;
    const size_t most_tiles = std::min(ceil_div(size, position_step), least_tiles + 2 * threads);
    const size_t most_pieces = std::min(2 * threads, std::max<size_t>(1, channels / 16));
    size_t best_cost = SIZE_MAX;
    for (size_t t = least_tiles; t <= most_tiles; ++t) {
        const size_t step = tile_step(t), tiles = ceil_div(size, step);
        for (size_t p = 1; p <= most_pieces; ++p) {
            const size_t piece = piece_channels(p), pieces = ceil_div(channels, piece);
            const size_t item = piece * ceil_div(step, position_step) * position_step * patch +
                                copy_cost * step * patch + parallel_min_work;
            const size_t cost = ceil_div(images * tiles * pieces, threads) * item;
            if (cost < best_cost) {
                best_cost = cost;
                best = {step, piece};
            }
        }
    }
    return best;
}

// A product per tile of (image, group, output positions, output channels): filters times the
// tile's im2col columns, or times the data itself for a 1x1 window that reads it in place.
template <class T>
void tiled(const T* data, const T* filters, T* out, const ConvGeometry& g, const Epilogue<T>& e,
           const PreparedFilters* prepared) {
    if constexpr (!std::is_same_v<T, float>)
        prepared = nullptr;
    else if (positions_as_rows(g))
        return rows_product(data, filters, out, g, e, prepared);
    const size_t patch = g.in_channels * g.kernel_size(), size = g.out_size();
    const size_t images = g.batch * g.groups;
    const bool in_place = is_pointwise(g);
    // Pieces of the prepared filters start at one of their blocks of rows.
    const size_t rows_step = prepared && prepared->product(0) ? prepared->product(0)->rows() : 1;
    const TileSplit split = split_tiles(images, size, g.out_channels, patch, rows_step, in_place);
    const size_t step = split.step, tiles = ceil_div(size, step);
    const size_t channels_step = split.channels, pieces = ceil_div(g.out_channels, channels_step);

    const size_t item_work = channels_step * step * std::max<size_t>(patch, 1);
    parallel_for(images * tiles * pieces, grain_for(item_work), [&](size_t begin, size_t end) {
        ScratchLease<T> cols(in_place ? 0 : patch * step);
        for (size_t item = begin; item < end; ++item) {
            const size_t image = item / (tiles * pieces), tile = item / pieces % tiles, piece = item % pieces;
            const size_t group = image % g.groups;
            const size_t p0 = tile * step, count = std::min(step, size - p0);
            const size_t c0 = piece * channels_step, channels = std::min(channels_step, g.out_channels - c0);
            const T* x = data + image * g.in_channels * g.in_size();
            if (!in_place)
                im2col_tile(x, g, p0, count, 0, patch, cols.data());
            const GemmShape shape{false, false, channels, count, patch, patch, in_place ? size : count, size};
            T* y = out + (image * g.out_channels + c0) * size + p0;
            // The bias runs along the rows of the product: one per output channel. The residual
            // is laid out as the piece of the result, which the product's stores add while the
            // sums are in registers.
            Epilogue<T> rows = e;
            rows.bias = e.bias ? e.bias + group * g.out_channels + c0 : nullptr;
            rows.bias_per_row = true;
            rows.residual = e.residual ? e.residual + (y - out) : nullptr;
            const T* a = filters ? filters + (group * g.out_channels + c0) * patch : nullptr;
            gemm_serial(shape, a, in_place ? x + p0 : cols.data(), y, rows, prepared ? prepared->product(group) : nullptr,
                        c0);
        }
    });
}

// A 1x1 window with strides and no padding reads a sub-grid of the data. For the product, im2col
// tiles gather it inside their items (a copy per position and input channel, against at least 16
// multiply-adds for it), where gathering it whole first would cost a parallel region and its wait
// of its own; the pointwise kernel takes it gathered whole (gathered_pointwise).
bool is_strided_pointwise(const ConvGeometry& g) {
    bool strided = g.kernel_size() == 1 && !is_pointwise(g);
    for (size_t a = 0; a < 3; ++a)
        strided = strided && g.pad_begin[a] == 0 && (g.out[a] - 1) * g.stride[a] < g.in[a];
    return strided;
}

// g read on its sub-grid alone: the same layer at stride 1 over an input of the output's size.
ConvGeometry sub_grid(const ConvGeometry& g) {
    ConvGeometry dense = g;
    dense.in = g.out;
    dense.stride = dense.dilation = {1, 1, 1};
    return dense;
}

// A strided 1x1 layer whose sub-grid, once gathered, makes a layer the pointwise kernel takes: the
// gather is one pass over a quarter of the data (stride 2), against the product's copies of the
// columns into its panels for every tile and piece of output channels. Results of 14x14 and 7x7
// (ResNet-50's 512 into 1024 and 1024 into 2048) too, since the pointwise kernel runs the positions
// past the last whole vector as dot products and asks for large weights ahead (docs/performance.md).
bool gathers_for_pointwise(const ConvGeometry& g, const Epilogue<float>& e) {
    return is_strided_pointwise(g) && pointwise::applies(sub_grid(g), e);
}

// The sub-grid of a strided 1x1 layer's data, plane by plane, then the pointwise kernel over it.
void gathered_pointwise(const float* data, const float* filters, float* out, const ConvGeometry& g,
                        const Epilogue<float>& e) {
    const ConvGeometry dense = sub_grid(g);
    const size_t planes = g.batch * g.groups * g.in_channels, size = g.out_size();
    ScratchLease<float> grid(planes * size);
    parallel_for(planes, grain_for(size * gather_cost), [&](size_t begin, size_t end) {
        for (size_t plane = begin; plane < end; ++plane)
            for (size_t d = 0; d < g.out[0]; ++d)
                for (size_t h = 0; h < g.out[1]; ++h) {
                    const float* src =
                        data + plane * g.in_size() + (d * g.stride[0] * g.in[1] + h * g.stride[1]) * g.in[2];
                    float* dst = grid.data() + plane * size + (d * g.out[1] + h) * g.out[2];
                    copy_strided(src, g.out[2], g.stride[2], dst);
                }
    });
    pointwise::convolution(grid.data(), filters, out, dense, e);
}

// Whether the direct kernel beats im2col and a product for g: where a row fills most of its
// vectors, and the filters of a block are few enough to stay near the core (with thousands of
// terms per output the product's blocking wins; with AVX-512 the 3x3 window of 256 channels at
// stride 2 still ran faster direct).
bool direct_wins(const ConvGeometry& g) {
    const size_t lanes = has_avx512() ? 16 : 8, width = g.out[2], vectors = ceil_div(width, lanes);
    const bool rows_fill = width * 4 >= vectors * lanes * 3 || width >= 2 * lanes;
    return rows_fill && g.in_channels * g.kernel_size() <= (has_avx512() ? 2304 : 1536);
}

// Whether the automatic choice of convolution() runs g on the direct kernel.
bool takes_direct(const ConvGeometry& g) {
    return detail::direct_available(g) && !depthwise_shape(g) && !is_pointwise(g) && !is_strided_pointwise(g) &&
           direct_wins(g);
}

// Whether the automatic choice runs g by the minimal filtering algorithm: where it measured faster
// than the direct kernel and the product, with tiles enough to fill a panel of the product's
// columns (a 7x7 image's 16 tiles fill AVX2's panel and half of AVX-512's, where it ran even with
// the rows form).
bool takes_winograd(const ConvGeometry& g) {
    return winograd::applies(g) && g.in_channels >= 64 && g.out_channels >= 64 &&
           ceil_div(g.out[1], 2) * ceil_div(g.out[2], 2) >= panel_width();
}

// The f32 paths among which convolution() chooses by itself.
// `vector`: one output position per image, whose im2col product is a matrix-vector product over
// the filters where they lie (a prepared form would fill one lane of its panels: MobileNetV3's
// excitation layers took 95 us each that way against 10).
enum class Path { depthwise, pointwise, gathered_pointwise, winograd, direct, rows, tiles, vector };

// The one home of the choice: the path convolution() takes for g, whose epilogue pools or not;
// prepare_filters lays out the form this path reads, and serves_alone asks whether that form is
// at hand. `transform`: whether the minimal filtering algorithm may run (filters prepared without
// its form keep theirs rather than transform on every call); `filters`: whether the filters
// themselves are given, which the pointwise kernels read where they lie.
Path choose_path(const ConvGeometry& g, bool pooled, bool transform = true, bool filters = true) {
    Epilogue<float> e;
    e.max_pool_2x2 = pooled;
    // The direct kernel pools in its registers: a pooled chain never takes the transformed form.
    if (transform && !pooled && takes_winograd(g))
        return Path::winograd;
    if (filters && pointwise::applies(g, e))
        return Path::pointwise;
    if (filters && gathers_for_pointwise(g, e))
        return Path::gathered_pointwise;
    if (takes_direct(g))
        return Path::direct;
    if (depthwise_shape(g))
        return Path::depthwise;
    if (g.out_size() == 1)
        return Path::vector;
    return positions_as_rows(g) ? Path::rows : Path::tiles;
}

// Filters prepared with the model, or transformed here when they were not (or were laid out
// under another cap of the instruction set).
void run_winograd(const float* data, const float* filters, float* out, const ConvGeometry& g,
                  const Epilogue<float>& e, const PreparedFilters* prepared) {
    if (prepared && prepared->transformed() && prepared->transformed()->current())
        return winograd::convolution(data, *prepared->transformed(), out, g, e);
    winograd::convolution(data, winograd::Filters(filters, g), out, g, e);
}

template <class T>
void run_direct(const T* data, const T* filters, T* out, const ConvGeometry& g, const Epilogue<T>& e,
                const PreparedFilters* prepared) {
    if constexpr (std::is_same_v<T, float>) {
        if (prepared && prepared->data()) {
            direct_convolution(data, prepared->data(), out, g, e);
            return;
        }
        // Packed on the calling thread; the copy is small beside the work of the convolution.
        ScratchLease<float> packed(packed_size(g));
        pack_filters(filters, g, packed.data());
        direct_convolution(data, packed.data(), out, g, e);
    }
}

}  // namespace

// The cut forms of a prepared form, one per box of taps.
struct PreparedFilters::Cuts {
    std::mutex lock;
    std::vector<std::pair<live_taps::Box, std::shared_ptr<const PreparedFilters>>> forms;
};

PreparedFilters::PreparedFilters(const float* filters, const ConvGeometry& g, bool this_size_only, bool pooled)
    : m_groups(g.groups),
      m_out_channels(g.out_channels),
      m_in_channels(g.in_channels),
      m_kernel(g.kernel),
      m_cuts(std::make_shared<Cuts>()) {
    const live_taps::Box box = live_taps::of(g);
    if (this_size_only && live_taps::cuts(box, g)) {
        // g itself runs on the cut filters only.
        m_cuts->forms.emplace_back(box, std::make_shared<const PreparedFilters>(
                                            live_taps::cut_filters(filters, g, box), live_taps::cut_geometry(g, box), true));
        return;
    }
    lay_out(filters, g, this_size_only, pooled);
}

PreparedFilters::PreparedFilters(std::vector<float> filters, const ConvGeometry& g, bool this_size_only)
    : m_groups(g.groups),
      m_out_channels(g.out_channels),
      m_in_channels(g.in_channels),
      m_kernel(g.kernel),
      m_source(std::move(filters)),
      m_cuts(std::make_shared<Cuts>()) {
    lay_out(m_source.data(), g, this_size_only, false);
}

void PreparedFilters::lay_out(const float* filters, const ConvGeometry& g, bool this_size_only, bool pooled) {
    const Path path = choose_path(g, pooled);
    if (this_size_only) {
        // The form g's own path reads. The transformed form alone keeps what it needs to give the
        // filters back. The pointwise kernels and the matrix-vector product read the filters
        // where they lie (the plan keeps them): a product's form would only double their memory.
        if (path == Path::winograd)
            m_transformed = std::make_shared<const winograd::Filters>(filters, g, true);
        else if (path == Path::direct)
            pack_direct(filters, g);
        else if (path == Path::rows || path == Path::tiles)
            lay_out_products(filters, g, path == Path::rows);
        return;
    }
    // Every form some size of data may take; other sizes of the product's data lay theirs out
    // again per call. An epilogue that pools takes the product for a 1x1 layer.
    if (takes_winograd(g))
        m_transformed = std::make_shared<const winograd::Filters>(filters, g, false);
    pack_direct(filters, g);
    if (path != Path::pointwise && path != Path::gathered_pointwise && path != Path::depthwise)
        lay_out_products(filters, g, positions_as_rows(g));
}

// The direct kernel's layout, for windows wider than one element (a 1x1 one packs per call).
void PreparedFilters::pack_direct(const float* filters, const ConvGeometry& g) {
    if (g.kernel_size() == 1)
        return;
    m_weights.resize(packed_size(g));
    pack_filters(filters, g, m_weights.data());
}

// The filters as the product's A, or transposed as its B for images whose positions are the
// product's rows.
void PreparedFilters::lay_out_products(const float* filters, const ConvGeometry& g, bool rows) {
    const size_t patch = g.in_channels * g.kernel_size();
    const GemmShape shape{false, false, g.out_channels, 0, patch, patch, 0, 0};
    const GemmShape transposed{true, true, 0, g.out_channels, patch, 0, patch, 0};
    for (size_t group = 0; group < g.groups; ++group) {
        const float* f = filters + group * g.out_channels * patch;
        if (rows)
            m_transposed.push_back(prepare_b(transposed, f));
        else
            m_products.push_back(prepare_a(shape, f));
    }
}

std::shared_ptr<const PreparedFilters> PreparedFilters::cut(const float* filters, const ConvGeometry& g) const {
    const live_taps::Box box = live_taps::of(g);
    const std::lock_guard<std::mutex> guard(m_cuts->lock);
    for (const auto& [made, form] : m_cuts->forms)
        if (made == box)
            return form;
    auto form = std::make_shared<const PreparedFilters>(live_taps::cut_filters(filters, g, box),
                                                        live_taps::cut_geometry(g, box), false);
    m_cuts->forms.emplace_back(box, form);
    return form;
}

bool PreparedFilters::matches(const ConvGeometry& g) const {
    return g.groups == m_groups && g.out_channels == m_out_channels && g.in_channels == m_in_channels &&
           g.kernel == m_kernel;
}

bool PreparedFilters::restorable() const {
    return !m_weights.empty() || (m_transformed && m_transformed->restorable()) || !m_products.empty() ||
           !m_transposed.empty();
}

void PreparedFilters::unpack(float* filters) const {
    QX_ASSERT(restorable(), "These prepared filters do not hold the filters whole");
    const size_t patch = m_in_channels * m_kernel[0] * m_kernel[1] * m_kernel[2], per_group = m_out_channels * patch;
    if (m_weights.empty() && m_transformed)
        return m_transformed->unpack(filters);
    // The product's forms hold each group's filters as its A, or transposed as its B.
    if (m_weights.empty()) {
        const GemmShape transposed{true, true, 0, m_out_channels, patch, 0, patch, 0};
        for (size_t group = 0; group < m_groups; ++group)
            if (m_products.empty())
                unpack_b(*m_transposed[group], transposed, filters + group * per_group);
            else
                m_products[group]->unpack(filters + group * per_group);
        return;
    }
    ConvGeometry g;
    g.groups = m_groups;
    g.out_channels = m_out_channels;
    g.in_channels = m_in_channels;
    g.kernel = m_kernel;
    unpack_filters(m_weights.data(), g, filters);
}

// Whether the path convolution() would take for g with the filters at hand reads these alone:
// the form of that path, laid out under the present cap of the instruction set.
bool PreparedFilters::serves_alone(const ConvGeometry& g) const {
    if (!matches(g) || live_taps::cuts(live_taps::of(g), g))
        return false;
    switch (choose_path(g, false, m_transformed != nullptr)) {
    case Path::winograd:
        return m_transformed->current();
    case Path::direct:
        return data() != nullptr;
    case Path::rows:
        return !m_transposed.empty() && m_transposed.front()->width() == panel_width();
    case Path::tiles:
        return !m_products.empty() &&
               m_products.front()->rows() == (has_avx512() ? panels::avx512.rows : panels::avx2.rows);
    default:  // the filters themselves
        return false;
    }
}

std::shared_ptr<const PreparedFilters> prepare_filters(const float* filters, const ConvGeometry& g,
                                                       bool this_size_only, bool pooled) {
    if (!has_avx2_fma() || (this_size_only && depthwise_shape(g)))
        return nullptr;
    return std::make_shared<const PreparedFilters>(filters, g, this_size_only, pooled);
}

bool adds_residual_in_place(const ConvGeometry& g) {
    return !live_taps::cuts(live_taps::of(g), g) && choose_path(g, false) == Path::pointwise;
}

namespace detail {

bool direct_available(const ConvGeometry&) {
    return has_avx2_fma();
}

// The residual and the activation added in a pass of their own, for the kernels that do not add
// them per piece.
template <class T>
void residual_after(const T* data, const T* filters, T* out, const ConvGeometry& g, const Epilogue<T>& e,
                    const PreparedFilters* prepared, ConvAlgorithm algorithm) {
    convolution(data, filters, out, g, before_residual(e), prepared, algorithm);
    const size_t planes = g.batch * g.groups * g.out_channels, size = g.out_size();
    parallel_for(planes, grain_for(size), [&](size_t begin, size_t end) {
        add_residual(out + begin * size, out, end - begin, size, size, e);
    });
}

// The result of g pooled over 2x2 windows at stride 2, from the whole result.
template <class T>
void pool_after(const T* data, const T* filters, T* out, const ConvGeometry& g, const Epilogue<T>& e,
                const PreparedFilters* prepared, ConvAlgorithm algorithm) {
    Epilogue<T> plain = e;
    plain.max_pool_2x2 = false;
    std::vector<T> whole(g.batch * g.groups * g.out_channels * g.out_size());
    convolution(data, filters, whole.data(), g, plain, prepared, algorithm);
    reference::PoolGeometry pool;
    pool.planes = g.batch * g.groups * g.out_channels;
    pool.in = g.out;
    pool.out = {g.out[0], g.out[1] / 2, g.out[2] / 2};
    pool.kernel = {1, 2, 2};
    pool.stride = {1, 2, 2};
    kernels::max_pool(whole.data(), out, nullptr, pool, 1);
}

// g run over the box of its taps that read data, on filters cut to it.
template <class T>
void on_live_taps(const T* data, const T* filters, T* out, const ConvGeometry& g, const live_taps::Box& box,
                  const Epilogue<T>& e, const PreparedFilters* prepared, ConvAlgorithm algorithm) {
    const ConvGeometry cut = live_taps::cut_geometry(g, box);
    if constexpr (std::is_same_v<T, float>) {
        if (prepared) {
            const auto form = prepared->cut(filters, g);
            return convolution(data, form->source(), out, cut, e, form.get(), algorithm);
        }
    }
    const std::vector<T> cut_filters = live_taps::cut_filters(filters, g, box);
    convolution(data, cut_filters.data(), out, cut, e, static_cast<const PreparedFilters*>(nullptr), algorithm);
}

template <class T>
void convolution(const T* data, const T* filters, T* out, const ConvGeometry& g, const Epilogue<T>& e,
                 const PreparedFilters* prepared, ConvAlgorithm algorithm) {
    if (g.batch * g.groups * g.out_channels * g.out_size() == 0)
        return;
    if (prepared && std::is_same_v<T, float>)
        QX_ASSERT(prepared->matches(g), "The prepared filters were made for another convolution");
    if (const live_taps::Box box = live_taps::of(g); live_taps::cuts(box, g))
        return on_live_taps(data, filters, out, g, box, e, prepared, algorithm);
    if (algorithm == ConvAlgorithm::depthwise && !depthwise_shape(g))
        algorithm = ConvAlgorithm::automatic;
    if (algorithm == ConvAlgorithm::winograd && !(std::is_same_v<T, float> && winograd::applies(g)))
        algorithm = ConvAlgorithm::automatic;
    if (algorithm == ConvAlgorithm::automatic) {
        if constexpr (std::is_same_v<T, float>) {
            switch (choose_path(g, e.max_pool_2x2, !(prepared && !prepared->transformed()), filters != nullptr)) {
            case Path::pointwise:
                return pointwise::convolution(data, filters, out, g, e);
            case Path::gathered_pointwise:
                return gathered_pointwise(data, filters, out, g, e);
            case Path::winograd:
                return run_winograd(data, filters, out, g, e, prepared);
            case Path::direct:
                algorithm = ConvAlgorithm::direct;
                break;
            case Path::depthwise:
                algorithm = ConvAlgorithm::depthwise;
                break;
            default:
                algorithm = ConvAlgorithm::im2col;
            }
        } else {
            algorithm = depthwise_shape(g) ? ConvAlgorithm::depthwise : ConvAlgorithm::im2col;
        }
    }
    if (algorithm == ConvAlgorithm::winograd) {
        if (e.max_pool_2x2)
            return pool_after(data, filters, out, g, e, prepared, algorithm);
        if constexpr (std::is_same_v<T, float>)
            return run_winograd(data, filters, out, g, e, prepared);
    }
    const bool direct = algorithm == ConvAlgorithm::direct && std::is_same_v<T, float> && direct_available(g);
    QX_ASSERT(!(e.residual && e.max_pool_2x2), "A convolution pools no result with a residual");
    if (e.residual && algorithm == ConvAlgorithm::depthwise)
        return residual_after(data, filters, out, g, e, prepared, algorithm);
    // Only the direct kernel pools in its registers, after a comparison activation.
    if (e.max_pool_2x2 && !(direct && in_registers(e.activation)))
        return pool_after(data, filters, out, g, e, prepared, algorithm);
    if (algorithm == ConvAlgorithm::depthwise) {
        if constexpr (std::is_same_v<T, float>)
            if (depthwise::available(g))
                return depthwise::convolution(data, filters, out, g, e);
        return depthwise_rows(data, filters, out, g, e);
    }
    if (direct)
        run_direct(data, filters, out, g, e, prepared);
    else
        tiled(data, filters, out, g, e, prepared);
}

}  // namespace detail

template <class T>
void convolution(const T* data, const T* filters, T* out, const ConvGeometry& g, const Epilogue<T>& e,
                 const PreparedFilters* prepared) {
    if constexpr (std::is_same_v<T, float>) {
        // Filters let go of: the prepared form serves alone, else they are unpacked for this call
        // (under another cap of the instruction set than the one they were prepared under).
        if (!filters) {
            QX_ASSERT(prepared && prepared->restorable(), "A convolution got neither filters nor a form that holds them");
            if (!prepared->serves_alone(g)) {
                std::vector<float> whole(g.groups * g.out_channels * g.in_channels * g.kernel_size());
                prepared->unpack(whole.data());
                return detail::convolution(data, whole.data(), out, g, e, prepared, detail::ConvAlgorithm::automatic);
            }
        }
    }
    detail::convolution(data, filters, out, g, e, prepared, detail::ConvAlgorithm::automatic);
}

template <class T>
void convolution_backprop_data(const T* data, const T* filters, T* out, const ConvGeometry& g) {
    // As reference::convolution_backprop_data: per image, the product of the transposed filters
    // with the data gives columns that col2im scatters into the result.
    ConvGeometry forward = g;
    forward.in = g.out;
    forward.out = g.in;
    const size_t rows = g.out_channels * g.kernel_size();
    const GemmShape shape{true, false, rows, g.in_size(), g.in_channels, rows, g.in_size(), g.in_size()};
    const auto image = [&](size_t n, T* cols, bool parallel_product) {
        const T* x = data + n * g.in_channels * g.in_size();
        if (parallel_product)
            gemm(shape, filters, x, cols);
        else
            gemm_serial(shape, filters, x, cols);
        T* result = out + n * g.out_channels * g.out_size();
        std::fill_n(result, g.out_channels * g.out_size(), T(0));
        reference::col2im(cols, g.out_channels, forward, result);
    };
    if (g.batch >= max_threads()) {
        parallel_for(g.batch, [&](size_t n) { image(n, ScratchLease<T>(rows * g.in_size()).data(), false); });
    } else {
        std::vector<T> cols(rows * g.in_size());
        for (size_t n = 0; n < g.batch; ++n)
            image(n, cols.data(), true);
    }
}

#define QX_INSTANTIATE_CONVOLUTION(T)                                                                    \
    template void convolution<T>(const T*, const T*, T*, const ConvGeometry&, const Epilogue<T>&,          \
                                 const PreparedFilters*);                                                  \
    template void detail::convolution<T>(const T*, const T*, T*, const ConvGeometry&, const Epilogue<T>&,  \
                                         const PreparedFilters*, detail::ConvAlgorithm);

QX_INSTANTIATE_CONVOLUTION(float)
QX_INSTANTIATE_CONVOLUTION(double)

#undef QX_INSTANTIATE_CONVOLUTION

template void convolution_backprop_data<float>(const float*, const float*, float*, const ConvGeometry&);
template void convolution_backprop_data<double>(const double*, const double*, double*, const ConvGeometry&);

}  // namespace qx::kernels
