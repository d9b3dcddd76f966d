// The direct f32 convolution's driver: the layout of the padded data rows, the split of a layer's
// steps and blocks of output channels over the threads, the runs of steps that share their row
// copies, and the filters' packed layout. conv_direct.hpp's row kernels do the sums; convolution.cpp
// chooses when this path runs. Each call reads only its arguments and the scratch of the calling
// thread, so calls may run at once.
#include "conv_direct.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "conv_rows.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/cpu_features.hpp"
#include "scratch.hpp"

namespace qx::kernels::direct {

namespace {

using reference::ConvGeometry;

size_t blocks_of(const ConvGeometry& g) {
    return ceil_div(g.out_channels, block);
}

// Where the direct kernel reads: the padded copy of a data row has `stride` phases of `phase`
// floats each (conv_direct.hpp), and tap kw of output 0 reads at offsets[kw]. Phases are whole
// vectors of row_step floats, so that the taps reading at a phase's start load whole cache lines
// (a load across two lines costs two), and no longer than the results read: the lanes past a
// row's last result read on into the next phase or row, and are never stored. (Phases of whole
// vectors past those reads made a row of 14 results 64 floats long rather than 32: twice the
// lines per tap and per step's copies.)
struct RowLayout {
    size_t phase = 0, length = 0;
    std::vector<size_t> offsets;
    // Per phase: the entries [lo, hi) that hold data, and the data column of entry lo.
    std::vector<Span> spans;
    std::vector<int64_t> firsts;

    explicit RowLayout(const ConvGeometry& g) {
        const size_t s = g.stride[2], reach = (g.kernel[2] - 1) * g.dilation[2];
        phase = ceil_div(g.out[2] + reach / s, direct::row_step) * direct::row_step;
        length = s * phase;
        for (size_t kw = 0; kw < g.kernel[2]; ++kw)
            offsets.push_back(kw * g.dilation[2] % s * phase + kw * g.dilation[2] / s);
        for (size_t q = 0; q < s; ++q) {
            spans.push_back(inside(0, phase, s, static_cast<int64_t>(q) - g.pad_begin[2], g.in[2]));
            firsts.push_back(static_cast<int64_t>(spans.back().lo * s + q) - g.pad_begin[2]);
        }
    }
};

// The padded copies of `rows` consecutive rows of a data plane from `src` on, one `layout.length`
// apart from dst on: padded column c = i * stride + q goes to dst[q * phase + i], zero outside the
// data. The same rows `ahead` floats on are asked for into the cache meanwhile.
void pad_rows(const float* src, size_t rows, const ConvGeometry& g, const RowLayout& layout, float* dst,
              size_t ahead) {
    const size_t s = g.stride[2];
    if (s <= 2 && (s == 1 || g.pad_begin[2] >= 0)) {
        direct::PadRows job{src, g.in[2], rows, s == 2, 0, 0, layout.phase, dst, layout.length, ahead, g.in[2]};
        if (s == 1) {
            job.src += layout.firsts[0];
            job.lo = layout.spans[0].lo;
            job.hi = layout.spans[0].hi;
        } else {
            job.lo = static_cast<size_t>(g.pad_begin[2]);
            job.hi = std::clamp(job.lo + g.in[2], job.lo, std::max(job.lo, layout.length));
        }
        return has_avx512() ? direct::pad_rows_avx512(job) : direct::pad_rows_avx2(job);
    }
    for (size_t r = 0; r < rows; ++r, src += g.in[2], dst += layout.length)
        for (size_t q = 0; q < s; ++q) {
            float* phase = dst + q * layout.phase;
            const Span span = layout.spans[q];
            std::fill(phase, phase + span.lo, 0.0f);
            if (span.lo < span.hi)
                copy_strided(src + layout.firsts[q], span.hi - span.lo, s, phase + span.lo);
            std::fill(phase + span.hi, phase + layout.phase, 0.0f);
        }
}

// The sizes of a pooled result (Epilogue::max_pool_2x2): half the convolution's rows and columns.
size_t pooled(size_t size) {
    return size / 2;
}

// Result rows per step of the direct kernel: two with pooling (the rows of one pooled row), else
// several, so that each weight broadcast feeds the sums of every row: with AVX-512 three rows a
// vector at a time (a block's 24 sums rather than 16, and a third fewer loads per multiply-add),
// with AVX2 two rows where a row fits one vector (16 sums rather than 8, which would wait on the
// multiply-add's latency; three rows ran slower in two passes of half the block).
size_t rows_per_step(const ConvGeometry& g, const Epilogue<float>& e) {
    if (e.max_pool_2x2)
        return 2;
    if (has_avx512())
        return std::min<size_t>(3, g.out[1]);
    return g.out[2] <= 8 && g.out[1] >= 2 ? 2 : 1;
}

// Steps [s0, s1) at depth od of one image and group, for blocks [b0, b1) of its output channels;
// a step is rows_per_step() result rows (the last step may hold fewer), or with pooling the two
// rows of one pooled row. The data rows they read are copied once (padded), then each step runs
// block by block.
class DirectRun {
public:
    struct Rows {
        const float* image;     // the data of the image and group
        float* out;             // the result of the image and group
        const float* bias;      // of the group's first channel, or null
        const float* residual;  // laid out like out, or null
        size_t od, s0, s1;
    };

    DirectRun(const ConvGeometry& g, const RowLayout& layout, const float* weights, const Epilogue<float>& e)
        : g(g),
          layout(layout),
          weights(weights),
          e(e),
          step_rows(rows_per_step(g, e)) {}

    void operator()(const Rows& rows, size_t b0, size_t b1) const {
        const size_t span = ((rows.s1 - rows.s0) * step_rows - 1) * g.stride[1] + (g.kernel[1] - 1) * g.dilation[1] + 1;
        const size_t copies = g.in_channels * g.kernel[0] * span * layout.length;
        ScratchLease<float> lease(copies + 2 * direct::row_step);
        float* padded = aligned_up(lease.data(), direct::row_step);
        // The last row's vectors read up to a vector past it.
        std::fill_n(padded + copies, direct::row_step, 0.0f);
        ScratchLease<direct::Tap> taps(g.in_channels * g.kernel[0] * g.kernel[1]);
        copy_rows(rows, span, padded);
        for (size_t s = rows.s0; s < rows.s1; ++s) {
            const size_t count = gather_taps(rows, s * step_rows, span, padded, taps.data());
            for (size_t b = b0; b < b1; ++b)
                run_step(rows, s, b, b + 1 < b1 ? b + 1 : b0, taps.data(), count);
        }
    }

private:
    // First data row (height) that the rows read, maybe in the padding.
    int64_t first_row(const Rows& rows) const {
        return static_cast<int64_t>(rows.s0 * step_rows * g.stride[1]) - g.pad_begin[1];
    }

    // Padded copy of data row (c, kd, first_row + r), at `r` of a span of rows.
    float* row_copy(float* padded, size_t span, size_t c, size_t kd, size_t r) const {
        return padded + ((c * g.kernel[0] + kd) * span + r) * layout.length;
    }

    // The copies of the data rows inside the data. Rows in the padding are never read by single
    // rows; a step of several rows reads them as zeros (its first row may need a padding row at
    // the tap where the next needs data).
    void copy_rows(const Rows& rows, size_t span, float* padded) const {
        const int64_t ih0 = first_row(rows), height = static_cast<int64_t>(g.in[1]);
        // The span's rows [inside_lo, inside_hi) lie inside the data.
        const auto inside_lo = static_cast<size_t>(std::clamp<int64_t>(-ih0, 0, static_cast<int64_t>(span)));
        const auto inside_hi = static_cast<size_t>(std::clamp<int64_t>(height - ih0, static_cast<int64_t>(inside_lo),
                                                                        static_cast<int64_t>(span)));
        for (size_t c = 0; c < g.in_channels; ++c)
            for (size_t kd = 0; kd < g.kernel[0]; ++kd) {
                int64_t id = 0;
                if (!g.source(0, rows.od, kd, id))
                    continue;
                if (step_rows > 1) {
                    std::fill(row_copy(padded, span, c, kd, 0), row_copy(padded, span, c, kd, inside_lo), 0.0f);
                    std::fill(row_copy(padded, span, c, kd, inside_hi), row_copy(padded, span, c, kd, span), 0.0f);
                }
                if (inside_lo == inside_hi)
                    continue;
                const size_t plane_row = (c * g.in[0] + static_cast<size_t>(id)) * g.in[1] +
                                         static_cast<size_t>(ih0 + static_cast<int64_t>(inside_lo));
                // The same rows two channels on are asked for.
                pad_rows(rows.image + plane_row * g.in[2], inside_hi - inside_lo, g, layout,
                         row_copy(padded, span, c, kd, inside_lo), 2 * g.in_size());
            }
    }

    // The taps of result row oh (the first of a step) that read data: their row copies and
    // weights. Returns their count.
    size_t gather_taps(const Rows& rows, size_t oh, size_t span, float* padded, direct::Tap* taps) const {
        const int64_t ih0 = first_row(rows);
        size_t count = 0;
        for (size_t c = 0; c < g.in_channels; ++c)
            for (size_t kd = 0; kd < g.kernel[0]; ++kd) {
                int64_t id = 0;
                if (!g.source(0, rows.od, kd, id))
                    continue;
                for (size_t kh = 0; kh < g.kernel[1]; ++kh) {
                    // Several rows read every tap, padding rows as zeros.
                    const int64_t ih = static_cast<int64_t>(oh * g.stride[1] + kh * g.dilation[1]) - g.pad_begin[1];
                    int64_t inside = 0;
                    if (step_rows > 1 || g.source(1, oh, kh, inside))
                        taps[count++] = {row_copy(padded, span, c, kd, static_cast<size_t>(ih - ih0)),
                                         ((c * g.kernel[0] + kd) * g.kernel[1] + kh) * g.kernel[2] * block};
                }
            }
        return count;
    }

    // Step s of block b, asking for block next's weights meanwhile: a block's weights (74 KB for
    // 256 input channels of a 3x3 window) come from memory at a layer's first step, where the
    // processor's own prefetch, a page at a time, kept the tile waiting.
    void run_step(const Rows& rows, size_t s, size_t b, size_t next, const direct::Tap* taps, size_t count) const {
        const bool pool = e.max_pool_2x2;
        const size_t out_height = pool ? pooled(g.out[1]) : g.out[1];
        const size_t out_width = pool ? pooled(g.out[2]) : g.out[2];
        const size_t out_size = g.out[0] * out_height * out_width;
        direct::RowJob job;  // every field set below (value-initialising it costs a rep stos per call)
        job.taps = taps;
        job.tap_count = count;
        job.kw_offsets = layout.offsets.data();
        job.kw_count = g.kernel[2];
        job.weights = weights + b * g.in_channels * g.kernel_size() * block;
        job.next_weights = weights + next * g.in_channels * g.kernel_size() * block;
        job.out = rows.out + b * block * out_size + (rows.od * out_height + (pool ? s : s * step_rows)) * out_width;
        job.out_stride = out_size;
        job.channels = std::min(block, g.out_channels - b * block);
        job.width = pool ? 2 * out_width : g.out[2];
        job.bias = rows.bias ? rows.bias + b * block : nullptr;
        job.activation = e.residual ? Activation::none : e.activation;
        job.low = e.low;
        job.high = e.high;
        job.rows = pool ? 2 : std::min(step_rows, g.out[1] - s * step_rows);
        job.next_row = g.stride[1] * layout.length;
        job.out_row = out_width;
        job.pool = pool;
        if (count == 0 && step_rows == 1) {
            // The window lies wholly in the padding: only the epilogue's terms remain.
            for (size_t c = 0; c < job.channels; ++c) {
                float* y = job.out + c * out_size;
                std::fill(y, y + job.width, 0.0f);
                apply_epilogue_row(y, job.width, job.bias ? job.bias + c : nullptr, before_residual(e));
            }
        } else if (has_avx512()) {
            direct::row_avx512(job);
        } else {
            direct::row_avx2(job);
        }
        if (rows.residual) {
            // The residual rows and the activation while the result rows are in cache.
            const float* r = rows.residual + (job.out - rows.out);
            for (size_t c = 0; c < job.channels; ++c)
                for (size_t i = 0; i < job.rows; ++i)
                    apply_epilogue_columns(job.out + c * out_size + i * out_width, job.width,
                                           r + c * out_size + i * out_width, e);
        } else if ((count > 0 || step_rows > 1) && !in_lanes(e.activation)) {
            for (size_t c = 0; c < job.channels; ++c)
                for (size_t i = 0; i < job.rows; ++i)
                    apply_after(job.out + c * out_size + i * out_width, job.width, e.activation);
        }
    }

    const ConvGeometry& g;
    const RowLayout& layout;
    const float* weights;  // packed, of the group
    const Epilogue<float>& e;
    size_t step_rows;  // result rows per step
};

// Packed data rows kept per run at most: the run's rows are cut below this.
constexpr size_t run_floats = size_t{1} << 16;

// Parts the direct kernel's units (one step of one block of output channels) are cut into, each a
// range of consecutive units, ordered image, step, block. Where the steps of all images are many,
// whole steps as items, which the threads take as they come. Where they are few (the 3x3 stride-2
// layers of ResNet-50 at eight threads: 10 steps of 16 blocks, 5 of 32), one range of equal units
// per thread: a range that starts or ends inside a step copies that step's rows again, one copy more
// per thread, where whole steps would leave threads idle for a round (10 steps on 8 threads: 2
// rounds, 62 % busy) and pieces of blocks copy every step's rows once per piece.
struct DirectSplit {
    size_t parts, units;  // units 0: whole steps as items
};

// Slices a range of units is cut into where the threads take over each other's ranges: two where
// each holds slice_units or more (a slice that starts inside a step copies that step's rows again).
// In ResNet-50's strided layers at three, four and eight threads (ranges of 20-53 units), two
// slices ran in 0.85-1.02 of one's time (median 0.95); four in 0.76-1.08 (0.98).
constexpr size_t slice_units = 4;

size_t range_slices(size_t units) {
    return units >= 2 * slice_units ? 2 : 1;
}

DirectSplit split_direct(size_t steps, size_t blocks, size_t unit_work) {
    const size_t threads = threads_for(steps * blocks * unit_work);
    if (threads == 1 || steps >= 4 * threads)
        return {steps, 0};
    return {std::min(threads, steps * blocks), steps * blocks};
}

}  // namespace

// With e.max_pool_2x2 (an activation in_registers() only) out receives the pooled planes.
void direct_convolution(const float* data, const float* packed, float* out, const ConvGeometry& g,
                        const Epilogue<float>& e) {
    const RowLayout layout(g);
    const size_t step_rows = rows_per_step(g, e);
    const size_t steps_per_depth = e.max_pool_2x2 ? g.out[1] / 2 : ceil_div(g.out[1], step_rows);
    const size_t blocks = blocks_of(g), steps = g.out[0] * steps_per_depth;
    const size_t out_size = e.max_pool_2x2 ? g.out[0] * pooled(g.out[1]) * pooled(g.out[2]) : g.out_size();
    if (steps == 0 || out_size == 0)
        return;
    const size_t images = g.batch * g.groups;
    const size_t unit_work = block * step_rows * g.out[2] * g.in_channels * g.kernel_size();
    const DirectSplit split = split_direct(images * steps, blocks, unit_work);
    // Steps of a run: consecutive result rows share most of their data rows.
    const size_t step_floats = g.in_channels * g.kernel[0] * step_rows * g.stride[1] * layout.length;
    const size_t run_steps = std::max<size_t>(1, run_floats / std::max<size_t>(step_floats, 1));
    const size_t weights_per_group = blocks * g.in_channels * g.kernel_size() * block;

    // Units [u, end) from the run of steps at u on, at most run_steps, within one image and
    // depth; those it ran.
    const auto run_from = [&](size_t u, size_t end) {
        const size_t image = u / (steps * blocks), step = u / blocks % steps, b0 = u % blocks;
        const size_t od = step / steps_per_depth, s0 = step % steps_per_depth;
        const size_t whole = b0 == 0 ? std::min({(end - u) / blocks, steps_per_depth - s0, run_steps}) : 0;
        const size_t s1 = s0 + std::max<size_t>(whole, 1);
        const size_t b1 = whole > 0 ? blocks : std::min(blocks, b0 + (end - u));
        const size_t group = image % g.groups;
        const DirectRun run(g, layout, packed + group * weights_per_group, e);
        run({data + image * g.in_channels * g.in_size(), out + image * g.out_channels * out_size,
             e.bias ? e.bias + group * g.out_channels : nullptr,
             e.residual ? e.residual + image * g.out_channels * out_size : nullptr, od, s0, s1},
            b0, b1);
        return (s1 - s0) * (b1 - b0);
    };
    const auto run_units = [&](size_t u0, size_t u1) {
        for (size_t u = u0; u < u1;)
            u += run_from(u, u1);
    };
    if (!split.units) {
        parallel_for(split.parts, grain_for(blocks * unit_work),
                     [&](size_t begin, size_t end) { run_units(begin * blocks, end * blocks); });
        return;
    }
    // A range of units per thread, in slices: a thread done with its own range takes the slices
    // left of the ranges after it, so that one that starts late (a worker woken from sleep, a
    // core another program holds) does not hold the layer for its whole range.
    const auto range = [&](size_t part) { return even_range(part, split.parts, split.units); };
    const auto slices = [&](size_t part) { return range_slices(range(part).second - range(part).first); };
    parallel_parts_taken_over(split.parts, slices, [&](size_t part, size_t slice) {
        const auto [u0, u1] = range(part);
        const auto [s0, s1] = even_range(slice, slices(part), u1 - u0);
        run_units(u0 + s0, u0 + s1);
    });
}

// filters [group][out][in][window] to [group][block][in][window][channel in block], zero past the
// last channel.
void pack_filters(const float* filters, const ConvGeometry& g, float* packed) {
    const size_t blocks = blocks_of(g), patch = g.in_channels * g.kernel_size();
    for (size_t grp = 0; grp < g.groups; ++grp)
        for (size_t b = 0; b < blocks; ++b) {
            float* dst = packed + (grp * blocks + b) * patch * block;
            for (size_t j = 0; j < block; ++j) {
                const size_t o = b * block + j;
                if (o >= g.out_channels) {
                    for (size_t k = 0; k < patch; ++k)
                        dst[k * block + j] = 0.0f;
                    continue;
                }
                const float* src = filters + (grp * g.out_channels + o) * patch;
                for (size_t k = 0; k < patch; ++k)
                    dst[k * block + j] = src[k];
            }
        }
}

// The filters back from pack_filters' layout.
void unpack_filters(const float* packed, const ConvGeometry& g, float* filters) {
    const size_t blocks = blocks_of(g), patch = g.in_channels * g.kernel_size();
    for (size_t grp = 0; grp < g.groups; ++grp)
        for (size_t o = 0; o < g.out_channels; ++o) {
            const float* src = packed + (grp * blocks + o / block) * patch * block + o % block;
            float* dst = filters + (grp * g.out_channels + o) * patch;
            for (size_t k = 0; k < patch; ++k)
                dst[k] = src[k * block];
        }
}

size_t packed_size(const ConvGeometry& g) {
    return g.groups * blocks_of(g) * g.in_channels * g.kernel_size() * block;
}

}  // namespace qx::kernels::direct
