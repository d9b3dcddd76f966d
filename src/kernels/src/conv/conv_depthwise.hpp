#pragma once
// The f32 depthwise convolution (one input channel per group, one output channel per input
// channel, a 2-D window) for AVX2 with FMA and for AVX-512. convolution.cpp routes such layers
// here; conv_depthwise.cpp cuts them into strips.
//
// A strip is a block of `lanes` channels (8 with AVX2, 16 with AVX-512) over a range of result
// rows. Its data rows are transposed into a padded scratch with the block's channels last, so
// that every tap of the window is one full-vector multiply-add for all channels at once whatever
// the stride, dilation or width of the plane; the results are transposed back into the planes.
// Where the rows are read at stride 1 and fill most of their vectors, the planar form takes the
// block's channels one at a time instead: a padded copy of the strip's rows of the channel, and
// each tap a broadcast weight times unaligned loads along the rows, with no transposes. With AVX-512,
// rows read at stride 2 that fill most of their vectors are read from the planes themselves, their
// even and odd columns split in registers, or, for square windows at stride 2 both ways, once per
// data row into scratch phase rows.

#include <cstddef>
#include <cstdint>

#include "quorvix/kernels/epilogue.hpp"
#include "quorvix/reference/convolution.hpp"

namespace qx::kernels::depthwise {

struct StripJob {
    const float* data;  // the plane of the block's first channel
    size_t in_h, in_w;
    size_t in_plane;  // floats between the data's planes: in_h * in_w but where the rows are a run of a larger image's
    float* out;  // the result plane of the block's first channel
    size_t out_plane, out_w;
    size_t oh0, oh1;   // result rows of the strip
    size_t channels;   // of the block, 1 .. lanes
    size_t kernel_h, kernel_w, stride_h, stride_w, dilation_h, dilation_w;
    int64_t pad_top, pad_left;
    const float* filters;  // the block's first channel's window; windows follow one another
    const float* bias;     // the block's first channel's, or null
    Activation activation;  // applied here when in_lanes(), else left to the caller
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
// Result rows transposed back into the planes at once: rows narrower than a vector all of the
// strip's together (a 7x7 plane in 4 transposes of 16 positions instead of 7, one per row), wider
// ones one by one, whose results stay in the first-level cache until they are stored (all of a
// 28x28 strip's made the AVX2 layers 5-8 % slower).
inline size_t store_rows_at_once(const StripJob& j, size_t lanes) {
    return j.out_w < lanes ? j.oh1 - j.oh0 : 1;
}
// Channels-last result positions kept before they are stored, rounded up to whole transposes.
inline size_t result_positions(const StripJob& j, size_t lanes) {
    return (store_rows_at_once(j, lanes) * j.out_w + lanes - 1) / lanes * lanes;
}
// The padded rows, the results kept, and the block's weights channels-last.
inline size_t scratch_floats(const StripJob& j, size_t lanes) {
    return (strip_rows(j) * padded_width(j) + result_positions(j, lanes) + j.kernel_h * j.kernel_w) * lanes;
}

// The planar form's padded rows of one channel, each with room for a last partial vector and
// rounded to whole vectors, and a vector to spare for aligning the first: the loads of the taps at
// kw = 0 are then aligned, and fewer loads straddle two cache lines.
inline size_t planar_row_floats(const StripJob& j, size_t lanes) {
    return (padded_width(j) + 2 * lanes - 1) / lanes * lanes;
}
inline size_t planar_scratch_floats(const StripJob& j, size_t lanes) {
    return strip_rows(j) * planar_row_floats(j, lanes) + lanes;
}

// Whether each padded row of a channel is one masked load and one store in the planar form: rows
// no wider than a vector and not cropped, whose store stays inside the padded row. The padding
// around them is cleared once for all of a strip's channels.
inline bool rows_in_one_vector(const StripJob& j, size_t lanes) {
    return j.in_w <= lanes && j.pad_left >= 0 && static_cast<size_t>(j.pad_left) + lanes <= planar_row_floats(j, lanes);
}

// Whether the planar form serves j: rows read at stride 1 whose results fill at least three
// quarters of their vectors, and enough vectors per row to pay for the copies of the rows. Measured
// on the planes of MobileNetV3 (quorvix_depthwise_bench): with AVX-512 rows of 28 and more gain
// (up to 1.45x at 112), and rows of 14 once each row's copy is a load and a store (a row copied
// by the library's calls lost 1.5x); with AVX2, whose 8 x 8 transposes cost less per vector, only
// rows of 64 and more gain.
inline bool planar(const StripJob& j, size_t lanes) {
    const size_t vectors = (j.out_w + lanes - 1) / lanes;
    const size_t least = lanes == 16 ? (rows_in_one_vector(j, lanes) ? 1 : 2) : 8;
    return j.stride_w == 1 && 4 * j.out_w >= 3 * vectors * lanes && vectors >= least;
}

// Whether the planar form reads its rows from the planes themselves instead of padded copies:
// AVX-512 (masked loads at the row ends), 3x3 and 5x5 windows at stride 1 both ways, undilated.
// The copies took a third of the 16x112 layer's time, and an eighth of the 14x14 layers'.
inline bool square_from_planes(const StripJob& j, size_t lanes) {
    return lanes == 16 && planar(j, lanes) && j.kernel_h == j.kernel_w &&
           (j.kernel_w == 3 || j.kernel_w == 5) && j.stride_h == 1 && j.dilation_h == 1 && j.dilation_w == 1;
}

// Whether the rows of a square window at stride 2 down the plane are split once for all the result
// rows they serve, in the form that reads the planes at stride 2.
inline bool shares_rows(const StripJob& j) {
    return j.kernel_h == j.kernel_w && j.stride_h == 2 && j.dilation_h == 1;
}

// Whether the form that reads the planes at stride 2 along the rows serves j: AVX-512, windows up
// to 3 wide, or 5x5 at stride 2 both ways, results filling at least three quarters of their
// vectors. Each tap costs it a split per vector, where the transposes of the blocked form serve
// every tap of a position at once: a 5x5 window whose rows were split once per result row ran even
// with AVX-512 (split once for all the result rows that read them, it gains); with AVX2, whose
// 8 x 8 transposes cost less per vector, 3x3 ran even and 5x5 1.45 times slower
// (quorvix_depthwise_bench). Square 3x3 and 5x5 windows at stride 2 both ways over rows of more
// than one vector go on to phased().
inline bool strided(const StripJob& j, size_t lanes) {
    const size_t vectors = (j.out_w + lanes - 1) / lanes;
    return lanes == 16 && j.stride_w == 2 && j.dilation_w == 1 && (j.kernel_w <= 3 || (j.kernel_w == 5 && shares_rows(j))) &&
           4 * j.out_w >= 3 * vectors * lanes;
}

// Whether the stride-2 form splits each data row once into its even and odd columns in scratch
// rows (phase rows), for every result row and tap that reads them: a square 3x3 or 5x5 window at
// stride 2 both ways, undilated, over rows of more than one vector of results. Split in registers,
// each pair of taps cost a permute per vector and result row (72x56 5x5: 0.069 -> 0.055 ms, one
// thread); rows of one vector (240x28, 192x28 3x3) lost 5-8 us at two threads, and keep it.
inline bool phased(const StripJob& j, size_t lanes) {
    return strided(j, lanes) && shares_rows(j) && (j.kernel_w == 3 || j.kernel_w == 5) && j.out_w > lanes;
}
// Floats of one phase row: the results' vectors and the kernel_w / 2 columns past them that the
// last taps read, rounded to whole vectors.
inline size_t phase_floats(const StripJob& j, size_t lanes) {
    return (j.out_w + j.kernel_w / 2 + lanes - 1) / lanes * lanes;
}
// The strip's phase rows (two per data row), a vector past them for the far taps of the last
// vectors, and one for aligning the first.
inline size_t phased_scratch_floats(const StripJob& j, size_t lanes) {
    return strip_rows(j) * 2 * phase_floats(j, lanes) + 2 * lanes;
}

// Whether g is such a layer and this processor has the instructions.
bool available(const reference::ConvGeometry& g);

// out = epilogue(convolution), for g where available().
void convolution(const float* data, const float* filters, float* out, const reference::ConvGeometry& g,
                 const Epilogue<float>& e);

// The fields of g's strips and e's activation: all but the block, rows, pointers and scratch.
StripJob base_job(const reference::ConvGeometry& g, const Epilogue<float>& e);
// Result rows per strip that the cache holds, of `out_h` rows.
size_t strip_height(const StripJob& base, size_t out_h);
// One strip (its scratch leased here) in the form that serves it, the activation applied.
void run_strip_form(StripJob job);

// Callable only where has_avx2_fma() (has_avx512()).
void strip_avx2(const StripJob& job);
void strip_avx512(const StripJob& job);
void planar_avx2(const StripJob& job);
void planar_avx512(const StripJob& job);
void strided_avx512(const StripJob& job);
void phased_avx512(const StripJob& job);
void square_avx512(const StripJob& job);

}  // namespace qx::kernels::depthwise
