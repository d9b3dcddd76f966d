// A 1x1 layer and the depthwise layer that alone reads its result, or a depthwise layer and the 1x1
// layer that alone reads its result, run as one in strips of the depthwise layer's result rows
// (convolution.hpp, pointwise_depthwise and depthwise_pointwise).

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

// The same for the depthwise layer's result read by a 1x1 layer: MobileNetV3's 16x112 and 72x56
// (200 K and 225 K floats) and MobileNetV2's 32x112 layers gained as pairs at one, two and eight
// threads; MobileNetV2's 192x28 (150 K) lost 5 to 15 % at two. With AVX2 twice as many: MobileNetV3's
// 16x112 ran even or lost, MobileNetV2's 32x112 and 144x56 (400 K and 450 K) gained.
size_t least_reverse_middle_floats() {
    return has_avx512() ? size_t{3} << 16 : size_t{3} << 17;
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

// Result rows per strip of `out_h` rows, `fit` of which keep the strip's share of the middle
// result: as many as fit, then fewer so that the strips of all images come in whole rounds of the
// threads.
size_t rows_per_strip(size_t out_h, size_t fit, size_t images, size_t threads) {
    size_t strips = ceil_div(out_h, std::clamp<size_t>(fit, 1, out_h));
    const size_t items = images * strips;
    if (threads > 1 && items % threads != 0)
        strips = std::min(out_h, ceil_div(ceil_div(items, threads) * threads, images));
    return ceil_div(out_h, strips);
}

// run(image, oh0, oh1) for strips of `rows` result rows of `out_h`, across the threads.
template <class Run>
void for_each_strip(size_t images, size_t out_h, size_t rows, const Run& run) {
    const size_t strips = ceil_div(out_h, rows);
    parallel_for(images * strips, 1, [&](size_t begin, size_t end) {
        for (size_t item = begin; item < end; ++item) {
            const size_t image = item / strips, oh0 = item % strips * rows;
            run(image, oh0, std::min(out_h, oh0 + rows));
        }
    });
}

// The depthwise layer's result rows [oh0, oh1) of one image, from `rows` data rows that begin at
// image row `top`, the data planes `in_plane` floats apart, into `out` (planes `out_plane` floats
// apart, the strip's first row at out), a block of channels at a time.
struct DepthwiseStrip {
    const float* data;
    size_t top, rows, in_plane;
    float* out;
    size_t out_plane, oh0, oh1;
};

void depthwise_rows(const DepthwiseStrip& s, const float* filters, const ConvGeometry& g, const Epilogue<float>& e) {
    const size_t lanes = has_avx512() ? 16 : 8, channels = g.groups, out_rows = s.oh1 - s.oh0;
    depthwise::StripJob base = depthwise::base_job(g, e);
    base.in_h = s.rows;
    base.in_plane = s.in_plane;
    base.out_plane = s.out_plane;
    // Rows counted from the strip's first: the padding above it is what the window reaches past
    // the image's top, none below the first strip.
    base.pad_top = g.pad_begin[1] + static_cast<int64_t>(s.top) - static_cast<int64_t>(s.oh0 * g.stride[1]);
    const size_t height = depthwise::strip_height(base, out_rows);
    for (size_t c0 = 0; c0 < channels; c0 += lanes) {
        depthwise::StripJob job = base;
        job.channels = std::min(lanes, channels - c0);
        job.data = s.data + c0 * s.in_plane;
        job.out = s.out + c0 * s.out_plane;
        job.filters = filters + c0 * g.kernel_size();
        job.bias = e.bias ? e.bias + c0 : nullptr;
        for (job.oh0 = 0; job.oh0 < out_rows; job.oh0 = job.oh1) {
            job.oh1 = std::min(out_rows, job.oh0 + height);
            depthwise::run_strip_form(job);
        }
    }
}

// The 1x1 layer g over a run of `rows` rows: the geometry of one image that tall.
ConvGeometry rows_of(const ConvGeometry& g, size_t rows) {
    ConvGeometry run = g;
    run.batch = 1;
    run.in[1] = run.out[1] = rows;
    return run;
}

// Result rows [oh0, oh1) of one image: the 1x1 layer over the rows they read into `middle`, then the
// depthwise layer over those rows into `out` (the strip's first row, planes `out_plane` apart).
void pair_strip(const float* data, const float* pointwise_filters, const ConvGeometry& pointwise,
                const Epilogue<float>& first, const float* depthwise_filters, const ConvGeometry& depthwise,
                const Epilogue<float>& second, float* out, size_t out_plane, size_t oh0, size_t oh1) {
    const auto [top, bottom] = rows_read(depthwise, oh0, oh1);
    const size_t rows = bottom - top, width = pointwise.in[2];
    ScratchLease<float> middle(depthwise.groups * rows * width);
    pointwise::convolution_alone(data + top * width, pointwise.in_size(), pointwise_filters, middle.data(),
                                 rows * width, rows_of(pointwise, rows), first);
    depthwise_rows({middle.data(), top, rows, rows * width, out, out_plane, oh0, oh1}, depthwise_filters, depthwise,
                   second);
}

// The 1x1 layer over rows [oh0, oh1) of its data, a strip in `middle`, into the image's result
// `out` (adding the rows of the image's residual in e where it has one).
void pointwise_rows(const float* middle, const float* filters, const ConvGeometry& pointwise, Epilogue<float> e,
                    float* out, size_t oh0, size_t oh1) {
    const size_t rows = oh1 - oh0, width = pointwise.in[2];
    if (e.residual)
        e.residual += oh0 * width;
    pointwise::convolution_alone(middle, rows * width, filters, out + oh0 * width, pointwise.out_size(),
                                 rows_of(pointwise, rows), e);
}

// Result rows [oh0, oh1) of one image: the depthwise layer's rows into `middle`, then the 1x1 layer
// over them.
void reverse_pair_strip(const float* data, const float* depthwise_filters, const ConvGeometry& depthwise,
                        const Epilogue<float>& first, const float* pointwise_filters, const ConvGeometry& pointwise,
                        const Epilogue<float>& second, float* out, size_t oh0, size_t oh1) {
    const auto [top, bottom] = rows_read(depthwise, oh0, oh1);
    const size_t rows = oh1 - oh0, width = depthwise.out[2], in_w = depthwise.in[2];
    ScratchLease<float> middle(depthwise.groups * rows * width);
    depthwise_rows({data + top * in_w, top, bottom - top, depthwise.in_size(), middle.data(), rows * width, oh0, oh1},
                   depthwise_filters, depthwise, first);
    pointwise_rows(middle.data(), pointwise_filters, pointwise, second, out, oh0, oh1);
}

// Result rows per strip of a 1x1 layer and the depthwise layer after it: the strip's share holds
// the 1x1 layer's rows that its windows read.
size_t pair_rows_per_strip(const ConvGeometry& depthwise) {
    const size_t row = depthwise.in[2] * depthwise.groups;
    const size_t window = (depthwise.kernel[1] - 1) * depthwise.dilation[1] + 1;
    const size_t fit = strip_floats / row > window ? (strip_floats / row - window) / depthwise.stride[1] + 1 : 1;
    return rows_per_strip(depthwise.out[1], fit, depthwise.batch, max_threads());
}

// Whether the depthwise layer runs as strips of rows: its own kernel takes it and would not drop
// taps that never meet the data.
bool depthwise_in_strips(const ConvGeometry& depthwise) {
    return depthwise::available(depthwise) && !live_taps::cuts(live_taps::of(depthwise), depthwise);
}

}  // namespace

bool pair_available(const ConvGeometry& pointwise, const Epilogue<float>& first, const ConvGeometry& depthwise,
                    const Epilogue<float>& second) {
    const bool chained = pointwise.groups == 1 && pointwise.in[0] == 1 && depthwise.groups == pointwise.out_channels &&
                         depthwise.batch == pointwise.batch && depthwise.in == pointwise.out;
    const bool plain_ends = !first.residual && !first.max_pool_2x2 && !second.residual && !second.max_pool_2x2;
    return chained && plain_ends && pointwise::runs(pointwise, first) && depthwise_in_strips(depthwise);
}

bool pair_applies(const ConvGeometry& pointwise, const Epilogue<float>& first, const ConvGeometry& depthwise,
                  const Epilogue<float>& second) {
    return pair_available(pointwise, first, depthwise, second) && pointwise::applies(pointwise, first) &&
           pointwise.out_channels * pointwise.out_size() >= least_middle_floats();
}

void pointwise_depthwise(const float* data, const float* pointwise_filters, const ConvGeometry& pointwise,
                         const Epilogue<float>& first, const float* depthwise_filters, const ConvGeometry& depthwise,
                         const Epilogue<float>& second, float* out) {
    const size_t rows = pair_rows_per_strip(depthwise);
    const size_t in_image = pointwise.in_channels * pointwise.in_size();
    const size_t out_image = depthwise.groups * depthwise.out_size();
    const size_t out_w = depthwise.out[2];
    for_each_strip(depthwise.batch, depthwise.out[1], rows, [&](size_t image, size_t oh0, size_t oh1) {
        pair_strip(data + image * in_image, pointwise_filters, pointwise, first, depthwise_filters, depthwise, second,
                   out + image * out_image + oh0 * out_w, depthwise.out_size(), oh0, oh1);
    });
}

bool reverse_pair_available(const ConvGeometry& depthwise, const Epilogue<float>& first, const ConvGeometry& pointwise,
                            const Epilogue<float>& second) {
    const bool chained = pointwise.groups == 1 && pointwise.in[0] == 1 && pointwise.in_channels == depthwise.groups &&
                         depthwise.batch == pointwise.batch && pointwise.in == depthwise.out;
    const bool plain_ends = !first.residual && !first.max_pool_2x2 && !second.max_pool_2x2;
    return chained && plain_ends && pointwise::runs(pointwise, second) && depthwise_in_strips(depthwise);
}

bool reverse_pair_applies(const ConvGeometry& depthwise, const Epilogue<float>& first, const ConvGeometry& pointwise,
                          const Epilogue<float>& second) {
    return reverse_pair_available(depthwise, first, pointwise, second) &&
           depthwise.groups * depthwise.out_size() >= least_reverse_middle_floats();
}

void depthwise_pointwise(const float* data, const float* depthwise_filters, const ConvGeometry& depthwise,
                         const Epilogue<float>& first, const float* pointwise_filters, const ConvGeometry& pointwise,
                         const Epilogue<float>& second, float* out) {
    // The strip's share holds the depthwise layer's rows.
    const size_t fit = strip_floats / (depthwise.out[2] * depthwise.groups);
    const size_t rows = rows_per_strip(depthwise.out[1], fit, depthwise.batch, max_threads());
    const size_t in_image = depthwise.groups * depthwise.in_size();
    const size_t out_image = pointwise.out_channels * pointwise.out_size();
    for_each_strip(depthwise.batch, depthwise.out[1], rows, [&](size_t image, size_t oh0, size_t oh1) {
        Epilogue<float> e = second;
        if (e.residual)
            e.residual += image * out_image;
        reverse_pair_strip(data + image * in_image, depthwise_filters, depthwise, first, pointwise_filters, pointwise,
                           e, out + image * out_image, oh0, oh1);
    });
}

bool triple_applies(const ConvLayer& expansion, const ConvLayer& depthwise, const ConvLayer& projection) {
    return pair_applies(expansion.geometry, expansion.epilogue, depthwise.geometry, depthwise.epilogue) &&
           reverse_pair_available(depthwise.geometry, depthwise.epilogue, projection.geometry, projection.epilogue) &&
           depthwise.geometry.groups * depthwise.geometry.out_size() >= least_middle_floats();
}

void pointwise_depthwise_pointwise(const float* data, const ConvLayer& expansion, const ConvLayer& depthwise,
                                   const ConvLayer& projection, float* out) {
    const ConvGeometry& g = depthwise.geometry;
    const size_t in_image = expansion.geometry.in_channels * expansion.geometry.in_size();
    const size_t out_image = projection.geometry.out_channels * projection.geometry.out_size();
    const size_t width = g.out[2];
    for_each_strip(g.batch, g.out[1], pair_rows_per_strip(g), [&](size_t image, size_t oh0, size_t oh1) {
        ScratchLease<float> middle(g.groups * (oh1 - oh0) * width);
        pair_strip(data + image * in_image, expansion.filters, expansion.geometry, expansion.epilogue,
                   depthwise.filters, g, depthwise.epilogue, middle.data(), (oh1 - oh0) * width, oh0, oh1);
        Epilogue<float> e = projection.epilogue;
        if (e.residual)
            e.residual += image * out_image;
        pointwise_rows(middle.data(), projection.filters, projection.geometry, e, out + image * out_image, oh0, oh1);
    });
}

}  // namespace qx::kernels
