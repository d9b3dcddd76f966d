#pragma once
// The f32 depthwise convolution (one input channel per group, one output channel per input
// channel, a 2-D window) for AVX2 with FMA and for AVX-512. convolution.cpp routes such layers
// here; conv_depthwise.cpp cuts them into strips.
//
// A strip is a block of `lanes` channels (8 with AVX2, 16 with AVX-512) over a range of result
// rows. Its data rows are transposed into a padded scratch with the block's channels last, so
// that every tap of the window is one full-vector multiply-add for all channels at once whatever
// the stride, dilation or width of the plane; the results are transposed back into the planes.

#include <cstddef>
#include <cstdint>

#include "quorvix/kernels/epilogue.hpp"
#include "quorvix/reference/convolution.hpp"

namespace qx::kernels::depthwise {

struct StripJob {
    const float* data;  // the plane of the block's first channel
    size_t in_h, in_w;
    float* out;  // the result plane of the block's first channel
    size_t out_plane, out_w;
    size_t oh0, oh1;   // result rows of the strip
    size_t channels;   // of the block, 1 .. lanes
    size_t kernel_h, kernel_w, stride_h, stride_w, dilation_h, dilation_w;
    int64_t pad_top, pad_left;
    const float* filters;  // the block's first channel's window; windows follow one another
    const float* bias;     // the block's first channel's, or null
    Activation activation;  // applied here when in_registers(), else left to the caller
    float low, high;
    float* scratch;  // at least scratch_floats(job, lanes)
};

// Data rows a strip reads, and the padded width of each.
inline size_t strip_rows(const StripJob& j) {
    return (j.oh1 - j.oh0 - 1) * j.stride_h + (j.kernel_h - 1) * j.dilation_h + 1;
}
inline size_t padded_width(const StripJob& j) {
    return (j.out_w - 1) * j.stride_w + (j.kernel_w - 1) * j.dilation_w + 1;
}
// The padded rows, one result row channels-last, and the block's weights channels-last.
inline size_t scratch_floats(const StripJob& j, size_t lanes) {
    const size_t row = (j.out_w + lanes - 1) / lanes * lanes;
    return (strip_rows(j) * padded_width(j) + row + j.kernel_h * j.kernel_w) * lanes;
}

// Whether g is such a layer and this processor has the instructions.
bool available(const reference::ConvGeometry& g);

// out = epilogue(convolution), for g where available().
void convolution(const float* data, const float* filters, float* out, const reference::ConvGeometry& g,
                 const Epilogue<float>& e);

// Callable only where has_avx2_fma() (has_avx512()).
void strip_avx2(const StripJob& job);
void strip_avx512(const StripJob& job);

}  // namespace qx::kernels::depthwise
