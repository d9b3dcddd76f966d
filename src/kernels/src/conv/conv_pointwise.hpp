#pragma once
// The f32 1x1 convolution at stride 1 without padding, read straight from the channels-first
// planes: out[o][p] = sum over k of filters[o][k] * data[k][p], for AVX2 with FMA and for AVX-512.
// convolution.cpp routes such layers here; conv_pointwise.cpp cuts them into tiles.
//
// A tile is a block of output channels over a run of positions (of one image, or of several small
// images alike). Its kernel keeps a few output channels times a few vectors of positions in
// registers; per input channel it loads those vectors from the data plane where they lie and
// broadcasts each channel's weight from the filters where they lie. A tile of many output
// channels first packs its data into a panel, a row of a block's positions per input channel, the
// rows one after the other: the planes lie a page or more apart (or off the cache lines), and
// every block of channels reads them again. A few positions past the last whole vector (the 49th
// of a 7x7 image) run as dot products along the input channels instead of in a mostly empty
// vector. The bias, the residual and the activations of in_lanes() are applied in registers
// before the last store; the other activations run over the tile's rows once stored, while they
// are in cache.

#include <cstddef>

#include "quorvix/kernels/epilogue.hpp"
#include "quorvix/reference/convolution.hpp"

namespace qx::kernels::pointwise {

struct TileJob {
    const float* data;      // the first position of the tile in input plane 0
    size_t plane;           // floats between input planes
    size_t out_plane;       // floats between output planes (and residual planes)
    size_t depth;           // input channels
    const float* filters;   // the tile's first output channel's row of `depth` weights
    float* out;             // the first position of the tile in the first output channel's plane
    const float* residual;  // laid out as out, or null
    const float* bias;      // of the first output channel, or null
    size_t channels;        // output channels of the tile
    size_t positions;       // of the tile
    size_t dots;            // the tile's last positions, fewer than a vector, that run as dot products
    const float* columns;   // their data, gathered: `depth` floats per position, `dots * depth` per image
    size_t images;          // consecutive images of the same filters, each block of channels over all
                            // of them while its weights are in cache
    size_t image_data;      // floats between those images' data
    size_t image_out;       // floats between their results (and residuals)
    size_t stacked;         // 0, or the positions in vectors of each of those images, whole vectors,
                            // when their vectors lie side by side in the panel
    float* panel;           // null, or room for the data of the positions in vectors, packed:
                            // panel_floats(positions, depth), 64-byte aligned
    bool fetch_weights;     // whether the weights are asked for ahead of the sums
    Activation activation;  // applied here when in_lanes(), else left to the caller
    float low, high;
};

// Floats of a tile's panel for `positions` and `depth`: room for the positions rounded up to a
// whole block of either kernel (24 or 64 positions).
inline size_t panel_floats(size_t positions, size_t depth) {
    return (positions + 64) * depth;
}

// Whether g is such a layer, e an epilogue this path applies, and this processor has the
// instructions.
bool applies(const reference::ConvGeometry& g, const Epilogue<float>& e);
// Whether this path can run g and e at all, measured faster or not.
bool runs(const reference::ConvGeometry& g, const Epilogue<float>& e);

// out = epilogue(convolution), for g and e where applies().
void convolution(const float* data, const float* filters, float* out, const reference::ConvGeometry& g,
                 const Epilogue<float>& e);

// The same for one image (g.batch and g.groups 1) on the calling thread, its input planes
// `in_plane` floats apart and its result's (and residual's) `out_plane`: either may be a larger
// image of which g.out_size() positions are a run of rows.
void convolution_alone(const float* data, size_t in_plane, const float* filters, float* out, size_t out_plane,
                       const reference::ConvGeometry& g, const Epilogue<float>& e);

// Callable only where has_avx2_fma() (has_avx512()).
void tile_avx2(const TileJob& job);
void tile_avx512(const TileJob& job);

}  // namespace qx::kernels::pointwise
