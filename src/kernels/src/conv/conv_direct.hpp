#pragma once
// The direct f32 convolution: its driver (conv_direct.cpp), which convolution.cpp calls where it
// chooses this path, and its inner loop: one result row of up to `block` output channels, every
// output a sum over the taps of the window. The data rows it reads are padded copies, laid out so
// that the inputs of consecutive outputs are consecutive whatever the stride: a row of stride s is
// stored as s phases, phase q holding the padded columns q, q + s, q + 2s, ...

#include <cstddef>
#include <cstdint>

#include "quorvix/kernels/epilogue.hpp"
#include "quorvix/reference/convolution.hpp"

namespace qx::kernels::direct {

// Output channels per block of packed filters: the weights of one tap for the block's channels
// are adjacent, [group][block][in channel][kd][kh][kw][channel in block].
inline constexpr size_t block = 8;

// The convolution g of data by filters packed by pack_filters, the epilogue inside it; the
// threads split its steps and blocks. With e.max_pool_2x2 (an activation in_registers() only) out
// receives the pooled planes.
void direct_convolution(const float* data, const float* packed, float* out, const reference::ConvGeometry& g,
                        const Epilogue<float>& e);

// filters [group][out][in][window] in the packed layout above, zero past the last channel of the
// last block; packed_size(g) floats. unpack_filters gives them back.
void pack_filters(const float* filters, const reference::ConvGeometry& g, float* packed);
void unpack_filters(const float* packed, const reference::ConvGeometry& g, float* filters);
size_t packed_size(const reference::ConvGeometry& g);

// A data row (input channel, depth, height) that a result row reads, and where the weights of its
// first kw tap start within the block's weights.
struct Tap {
    const float* row;
    size_t weights;
};

struct RowJob {
    const Tap* taps;
    size_t tap_count;
    // Per kw: where output 0 reads in a padded row.
    const size_t* kw_offsets;
    size_t kw_count;
    const float* weights;  // the block's packed weights
    const float* next_weights;  // the next block's, asked for into the second-level cache as the taps go; or null
    float* out;            // output 0 of the block's first channel
    size_t out_stride;     // between output channels
    size_t channels;       // of the block, 1 .. block
    size_t width;          // outputs of the row
    const float* bias;     // of the block's first channel, or null
    Activation activation;  // applied here when in_lanes(), else left to the caller
    float low, high;
    // Two or three result rows at once (rows 2, 3): a tap's data row for each next result row
    // lies `next_row` floats after the one for the row before. With `pool` (rows 2), out receives
    // the maxima of the 2x2 windows of the two rows after the epilogue (width / 2 values per
    // channel, the activation in_registers()); without, each next row goes `out_row` floats after
    // the one before.
    size_t rows = 1;
    size_t next_row = 0, out_row = 0;
    bool pool = false;
};

// Outputs of a row whose reads a padded row must cover: the widest kernel's vector.
inline constexpr size_t row_step = 16;

// The row (or pair of rows), with AVX2 and FMA: callable only where has_avx2_fma(). Padded rows must hold
// `kw_offsets[k] + ceil(width / row_step) * row_step` readable floats; those read for the lanes past
// `width` may hold anything (the next row's), as their sums are never stored. Both forms, and both
// of pad_*, are compiled from conv_direct_lanes.inl over their set's vector primitives.
void row_avx2(const RowJob& job);
// The same with AVX-512: callable only where has_avx512().
void row_avx512(const RowJob& job);

// Padded copies of a run of data rows, each as `pad` (stride 1: dst[i] = src[i - lo] for i in
// [lo, hi), 0 for the rest of [0, phase)) or with `pairs` as `pad_pairs` (stride 2, both phases:
// padded column c, src[c - lo] for c in [lo, hi) and 0 for the rest, to dst[c % 2 * phase + c / 2]
// for c < 2 * phase) have them. One call per run of rows and vector pieces rather than library
// calls: the rows are short, and a call per row cost more than its copy.
struct PadRows {
    const float* src;
    size_t src_step;  // floats between the data rows
    size_t rows;
    bool pairs;
    size_t lo, hi, phase;
    float* dst;
    size_t dst_step;  // floats between the copies
    // The data rows `ahead` floats on (another channel's), `row_floats` each, are asked for into
    // the cache while these are copied: the planes lie a page or more apart, where the
    // processor's own prefetch does not follow.
    size_t ahead, row_floats;
};
void pad_rows_avx2(const PadRows& job);
void pad_rows_avx512(const PadRows& job);

// dst[i] = src[2 * i] for i < count, reading no further than src[2 * count - 2]: a data row's
// columns at stride 2, as the padded copies and the im2col columns take them.
void every_second_avx2(const float* src, size_t count, float* dst);
void every_second_avx512(const float* src, size_t count, float* dst);

// Whole result rows of a window's im2col columns, stride 1 or 2: for r < rows, dst[r * width + i] =
// src[r * src_step + stride * (i - lo)] for i in [lo, hi), and 0 for the rest of [0, width).
void window_rows_avx2(const float* src, size_t src_step, size_t stride, size_t rows, size_t lo, size_t hi,
                      size_t width, float* dst);
void window_rows_avx512(const float* src, size_t src_step, size_t stride, size_t rows, size_t lo, size_t hi,
                        size_t width, float* dst);

// Rows [k0, k1) of the im2col columns of one image's positions p0 .. p0 + count - 1, row k at
// dst + (k - k0) * ld: row c * window + tap holds data[c * plane + offsets[tap * size + p]], 0 where
// the offset is negative (the padding). With ld the product's rows per block, straight into its
// row blocks.
struct GatherRows {
    const float* data;
    const int32_t* offsets;
    size_t plane, window, size, p0, count, k0, k1;
    float* dst;
    size_t ld;
};
void gather_rows_avx2(const GatherRows& job);
void gather_rows_avx512(const GatherRows& job);

}  // namespace qx::kernels::direct
