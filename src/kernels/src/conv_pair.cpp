// A 1x1 layer and the depthwise layer that alone reads its result, run as one in strips of the
// depthwise layer's result rows (convolution.hpp, pointwise_depthwise).

#include <algorithm>

#include "conv_depthwise.hpp"
#include "conv_live_taps.hpp"
#include "conv_pointwise.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/cpu_features.hpp"
#include "quorvix/kernels/convolution.hpp"
#include "scratch.hpp"

namespace qx::kernels {

using reference::ConvGeometry;

namespace {

// Floats of the 1x1 layer's result a strip keeps: a quarter of the second-level cache (2 MB per
// core), beside the 1x1 layer's data rows and the depthwise layer's own scratch. Measured best of
// 32 K to 256 K floats on MobileNetV3's 16 into 64 and 64x112 stride-2 pair at two threads (the
// whole image as one strip took 1.5 to 1.9 times as long at two and one).
constexpr size_t strip_floats = size_t{1} << 17;

// Floats of the 1x1 layer's result per image from which the pair runs in strips: below, the
// result stays in the second-level cache between the two layers anyway (MobileNetV3's 24 into 72
// at 56x56, 0.9 MB, and the depthwise layers after it ran even either way). With AVX2 twice as
// many: MobileNetV2's 24 into 144 at 56x56 (1.8 MB) and its 144-channel depthwise layers lost 2 to
// 5 % as a pair, where its 112x112 pair gained 9 to 14 %.
size_t least_middle_floats() {
    return has_avx512() ? size_t{1} << 18 : size_t{1} << 19;
}

size_t ceil_div(size_t a, size_t b) {
    return (a + b - 1) / b;
}

// Data rows [first, end) of the image that result rows [oh0, oh1) of the depthwise layer read, at
// least one.
std::pair<size_t, size_t> rows_read(const ConvGeometry& g, size_t oh0, size_t oh1) {
    const auto h = static_cast<int64_t>(g.in[1]);
    const int64_t top = static_cast<int64_t>(oh0 * g.stride[1]) - g.pad_begin[1];
    const int64_t bottom = static_cast<int64_t>((oh1 - 1) * g.stride[1] + (g.kernel[1] - 1) * g.dilation[1]) -
                           g.pad_begin[1] + 1;
    const int64_t first = std::clamp<int64_t>(top, 0, h - 1);
    return {static_cast<size_t>(first), static_cast<size_t>(std::clamp<int64_t>(bottom, first + 1, h))};
}

// Result rows per strip: as many as keep the 1x1 layer's rows they read within strip_floats, then
// fewer so that the strips of all images come in whole rounds of the threads.
size_t rows_per_strip(const ConvGeometry& depthwise, size_t threads) {
    const size_t out_h = depthwise.out[1], row = depthwise.in[2] * depthwise.groups;
    const size_t window = (depthwise.kernel[1] - 1) * depthwise.dilation[1] + 1;
    const size_t fit = strip_floats / row > window ? (strip_floats / row - window) / depthwise.stride[1] + 1 : 1;
    size_t strips = ceil_div(out_h, std::min(fit, out_h));
    const size_t items = depthwise.batch * strips;
    if (threads > 1 && items % threads != 0)
        strips = std::min(out_h, ceil_div(ceil_div(items, threads) * threads, depthwise.batch));
    return ceil_div(out_h, strips);
}

// Result rows [oh0, oh1) of one image: the 1x1 layer over the rows they read into `middle`, then the
// depthwise layer over those rows, a block of channels at a time.
void pair_strip(const float* data, const float* pointwise_filters, const ConvGeometry& pointwise,
                const Epilogue<float>& first, const float* depthwise_filters, const ConvGeometry& depthwise,
                const Epilogue<float>& second, float* out, size_t oh0, size_t oh1) {
    const auto [top, bottom] = rows_read(depthwise, oh0, oh1);
    const size_t rows = bottom - top, width = pointwise.in[2], channels = depthwise.groups;
    ConvGeometry strip = pointwise;
    strip.batch = 1;
    strip.in[1] = strip.out[1] = rows;
    ScratchLease<float> middle(channels * rows * width);
    pointwise::convolution_alone(data + top * width, pointwise.in_size(), pointwise_filters, middle.data(), strip,
                                 first);

    const size_t lanes = has_avx512() ? 16 : 8;
    depthwise::StripJob base = depthwise::base_job(depthwise, second);
    base.in_h = rows;
    base.pad_top = depthwise.pad_begin[1] + static_cast<int64_t>(top);
    const size_t height = depthwise::strip_height(base, depthwise.out[1]);
    for (size_t c0 = 0; c0 < channels; c0 += lanes) {
        depthwise::StripJob job = base;
        job.channels = std::min(lanes, channels - c0);
        job.data = middle.data() + c0 * rows * width;
        job.out = out + c0 * base.out_plane;
        job.filters = depthwise_filters + c0 * depthwise.kernel_size();
        job.bias = second.bias ? second.bias + c0 : nullptr;
        for (job.oh0 = oh0; job.oh0 < oh1; job.oh0 = job.oh1) {
            job.oh1 = std::min(oh1, job.oh0 + height);
            depthwise::run_strip_form(job);
        }
    }
}

}  // namespace

bool pair_available(const ConvGeometry& pointwise, const Epilogue<float>& first, const ConvGeometry& depthwise,
                    const Epilogue<float>& second) {
    const bool chained = pointwise.groups == 1 && pointwise.in[0] == 1 && depthwise.groups == pointwise.out_channels &&
                         depthwise.batch == pointwise.batch && depthwise.in == pointwise.out;
    const bool plain_ends = !first.residual && !first.max_pool_2x2 && !second.residual && !second.max_pool_2x2;
    return chained && plain_ends && pointwise::runs(pointwise, first) && depthwise::available(depthwise) &&
           !live_taps::cuts(live_taps::of(depthwise), depthwise);
}

bool pair_applies(const ConvGeometry& pointwise, const Epilogue<float>& first, const ConvGeometry& depthwise,
                  const Epilogue<float>& second) {
    return pair_available(pointwise, first, depthwise, second) && pointwise::applies(pointwise, first) &&
           pointwise.out_channels * pointwise.out_size() >= least_middle_floats();
}

void pointwise_depthwise(const float* data, const float* pointwise_filters, const ConvGeometry& pointwise,
                         const Epilogue<float>& first, const float* depthwise_filters, const ConvGeometry& depthwise,
                         const Epilogue<float>& second, float* out) {
    const size_t rows = rows_per_strip(depthwise, max_threads());
    const size_t strips = ceil_div(depthwise.out[1], rows);
    const size_t in_image = pointwise.in_channels * pointwise.in_size();
    const size_t out_image = depthwise.groups * depthwise.out_size();
    parallel_for(depthwise.batch * strips, 1, [&](size_t begin, size_t end) {
        for (size_t item = begin; item < end; ++item) {
            const size_t image = item / strips, oh0 = item % strips * rows;
            pair_strip(data + image * in_image, pointwise_filters, pointwise, first, depthwise_filters, depthwise,
                      second, out + image * out_image, oh0, std::min(depthwise.out[1], oh0 + rows));
        }
    });
}

}  // namespace qx::kernels
