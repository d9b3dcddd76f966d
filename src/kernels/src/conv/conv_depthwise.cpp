#include "conv_depthwise.hpp"

#include <algorithm>

#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/cpu_features.hpp"
#include "scratch.hpp"

namespace qx::kernels::depthwise {

namespace {

// Padded positions (of `lanes` floats each) a strip keeps at most: 32 KB with AVX2, 64 KB with
// AVX-512, measured best of 32 to 128 KB (more rows per strip copy fewer rows twice, fewer stay
// nearer the core).
constexpr size_t strip_positions = size_t{1} << 10;

// Floats of the phased form's split rows (of one channel at a time): 16 KB, measured best of 4 to
// 29 KB on the 64x112 and 72x56 planes at stride 2 (taller strips split fewer rows twice, and read
// longer runs of each plane).
constexpr size_t phased_strip_floats = size_t{1} << 12;

size_t ceil_div(size_t a, size_t b) {
    return (a + b - 1) / b;
}

}  // namespace

bool available(const reference::ConvGeometry& g) {
    return has_avx2_fma() && g.in_channels == 1 && g.out_channels == 1 && g.groups > 1 && g.in[0] == 1 &&
           g.out[0] == 1 && g.kernel[0] == 1 && g.pad_begin[0] == 0;
}

StripJob base_job(const reference::ConvGeometry& g, const Epilogue<float>& e) {
    StripJob base{};
    base.in_h = g.in[1];
    base.in_w = g.in[2];
    base.in_plane = g.in[1] * g.in[2];
    base.out_plane = g.out[1] * g.out[2];
    base.out_w = g.out[2];
    base.kernel_h = g.kernel[1];
    base.kernel_w = g.kernel[2];
    base.stride_h = g.stride[1];
    base.stride_w = g.stride[2];
    base.dilation_h = g.dilation[1];
    base.dilation_w = g.dilation[2];
    base.pad_top = g.pad_begin[1];
    base.pad_left = g.pad_begin[2];
    base.activation = e.activation;
    base.low = e.low;
    base.high = e.high;
    return base;
}

size_t strip_height(const StripJob& base, size_t out_h) {
    const size_t lanes = has_avx512() ? 16 : 8;
    // Result rows per strip: as many as the cache holds.
    const bool split = phased(base, lanes);
    const size_t row_floats = split ? 2 * phase_floats(base, lanes) : padded_width(base) * lanes;
    const size_t budget = split ? phased_strip_floats : strip_positions * lanes;
    return std::clamp<size_t>(budget / (row_floats * base.stride_h), 1, out_h);
}

void run_strip_form(StripJob job) {
    const bool wide = has_avx512();
    const size_t lanes = wide ? 16 : 8;
    const bool split = phased(job, lanes), by_rows = planar(job, lanes);
    if (strided(job, lanes) && !split) {
        strided_avx512(job);
    } else if (square_from_planes(job, lanes)) {
        square_avx512(job);
    } else {
        ScratchLease<float> scratch(split     ? phased_scratch_floats(job, lanes)
                                    : by_rows ? planar_scratch_floats(job, lanes)
                                              : scratch_floats(job, lanes));
        job.scratch = scratch.data();
        if (split)
            phased_avx512(job);
        else if (by_rows)
            (wide ? planar_avx512 : planar_avx2)(job);
        else
            (wide ? strip_avx512 : strip_avx2)(job);
    }
    if (!in_lanes(job.activation))
        for (size_t c = 0; c < job.channels; ++c)
            apply_after(job.out + c * job.out_plane + job.oh0 * job.out_w, (job.oh1 - job.oh0) * job.out_w,
                        job.activation);
}

void convolution(const float* data, const float* filters, float* out, const reference::ConvGeometry& g,
                 const Epilogue<float>& e) {
    const size_t lanes = has_avx512() ? 16 : 8, blocks = ceil_div(g.groups, lanes);
    const size_t out_h = g.out[1], in_plane = g.in[1] * g.in[2], out_plane = out_h * g.out[2];
    const StripJob base = base_job(g, e);
    // Fewer rows than the cache holds when the strips alone cannot keep the threads busy.
    size_t rows = strip_height(base, out_h);
    const size_t wanted = max_threads() * 2;
    if (g.batch * blocks * ceil_div(out_h, rows) < wanted)
        rows = std::max<size_t>(1, ceil_div(out_h, ceil_div(wanted, g.batch * blocks)));
    const size_t strips = ceil_div(out_h, rows);
    const size_t item_work = rows * g.out[2] * lanes * g.kernel_size();

    parallel_for(g.batch * blocks * strips, grain_for(item_work), [&](size_t begin, size_t end) {
        for (size_t item = begin; item < end; ++item) {
            const size_t image = item / (blocks * strips), block = item / strips % blocks, strip = item % strips;
            const size_t c0 = block * lanes, channel = image * g.groups + c0;
            StripJob job = base;
            job.channels = std::min(lanes, g.groups - c0);
            job.oh0 = strip * rows;
            job.oh1 = std::min(out_h, job.oh0 + rows);
            job.data = data + channel * in_plane;
            job.out = out + channel * out_plane;
            job.filters = filters + c0 * g.kernel_size();
            job.bias = e.bias ? e.bias + c0 : nullptr;
            run_strip_form(job);
        }
    });
}

}  // namespace qx::kernels::depthwise
