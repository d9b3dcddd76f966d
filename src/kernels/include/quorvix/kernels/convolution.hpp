#pragma once
// Fast convolutions over the geometry of reference::convolution (which stays the oracle), for
// float and double:
// - depthwise (one input channel per group): for f32 2-D windows with AVX2 or AVX-512, blocks of
//   8 or 16 channels transposed channels-last into padded strips, one full-vector multiply-add per
//   tap; otherwise a loop over output rows;
// - 1x1 windows with unit strides and no padding: the data is already the matrix, one product
//   per image and group; with strides, the sub-grid they read is gathered once into that matrix;
// - f32 windows on processors with AVX2 and FMA (or AVX-512): a direct kernel that keeps a block of output
//   channels times a run of a result row in registers over the whole window, reading padded
//   copies of the data rows (no im2col);
// - f32 3x3 windows at stride 1 with enough channels (AVX2 and FMA): the minimal filtering
//   algorithm F(2x2, 3x3), 16 products per 2x2 outputs instead of 36, where it measured faster;
// - anything else: im2col on tiles of output positions, each tile multiplied by the filters;
//   tiles run in parallel and keep their columns in cache;
// - small f32 images (7x7, 14x14) with many terms per output, 1x1 or im2col: the product runs
//   transposed, output positions on its rows and channels on its vectors (whose panels the
//   positions would leave part empty), and the result is transposed into the planes.
//
// Every path takes an epilogue (bias per output channel, activation: epilogue.hpp) that it
// applies to each piece of the result while that piece is in cache. An epilogue with
// max_pool_2x2 makes `out` the pooled result: the direct kernel pools two result rows in its
// registers (after a comparison activation); the other paths pool their whole result after.
//
// A caller that runs one convolution many times with the same filters (a compiled model) may lay
// them out once for the direct kernel and the product and pass them with every call:
//
//   auto prepared = kernels::prepare_filters(filters, geometry);   // once; may be null
//   kernels::convolution(data, filters, out, geometry, epilogue, prepared.get());
//
// A prepared form that holds the filters whole (restorable()) can stand in for them: the caller
// may let them go, pass null filters, and get them back bit for bit with unpack().
//
// Instruction sets: the direct f32 kernel has an AVX-512 form (16 outputs per vector) and an AVX2
// with FMA one (8), chosen at run time (cpu_features.hpp);
// the other paths are portable C++ for any x86-64, their products the BLAS's (gemm.hpp).
//
// Every path runs over the taps of the window that read data for some output: where the result
// is hardly larger than its padding, the taps that read zeros only are cut away first (with the
// filters, cut once per prepared form and kept).

#include <memory>
#include <vector>

#include "quorvix/kernels/epilogue.hpp"
#include "quorvix/kernels/gemm.hpp"
#include "quorvix/reference/convolution.hpp"

namespace qx::kernels {

namespace winograd {
class Filters;
}

// Filters laid out for the product of each group (every window) and for the direct kernel
// (windows wider than one element, the only ones it may run). Immutable once made but for the cut
// forms it adds under a lock: any number of threads may use one at a time.
class PreparedFilters {
public:
    // this_size_only, pooled: see prepare_filters.
    PreparedFilters(const float* filters, const reference::ConvGeometry& g, bool this_size_only = false,
                    bool pooled = false);
    // The same, keeping `filters` (made for a window cut to its taps that read data).
    PreparedFilters(std::vector<float> filters, const reference::ConvGeometry& g, bool this_size_only);

    // Whether these were made from filters of g's groups, channels and window.
    bool matches(const reference::ConvGeometry& g) const;
    // The direct kernel's layout, or null for a 1x1 window.
    const float* data() const { return m_weights.empty() ? nullptr : m_weights.data(); }
    // The filters of a group as the product's A, or null for one input channel per group.
    const PreparedA* product(size_t group) const { return m_products.empty() ? nullptr : m_products[group].get(); }
    // The transposed filters of a group as the product's B, for images whose output positions
    // are the product's rows; or null.
    const PreparedB* transposed(size_t group) const {
        return m_transposed.empty() ? nullptr : m_transposed[group].get();
    }
    // The filters kept by the second constructor, else null.
    const float* source() const { return m_source.empty() ? nullptr : m_source.data(); }
    // These filters (of which `filters` is the source) cut to the taps of g that read data, for
    // the geometry cut as well; made on the first call for a cut and kept (thread-safe).
    std::shared_ptr<const PreparedFilters> cut(const float* filters, const reference::ConvGeometry& g) const;
    // The filters transformed for the minimal filtering algorithm, or null.
    const winograd::Filters* transformed() const { return m_transformed.get(); }
    // Whether these hold the filters whole: the direct kernel's layout or the product's (both
    // reorderings of them), or a transformed form alone, which keeps the taps its transform rounds.
    bool restorable() const;
    // Writes the filters these were made from, bit for bit, into `filters` (groups x out x in x
    // window values), for restorable() forms.
    void unpack(float* filters) const;
    // Whether convolution() runs g on these alone, reading none of the filters, under the present
    // cap of the instruction set.
    bool serves_alone(const reference::ConvGeometry& g) const;

private:
    struct Cuts;
    void lay_out(const float* filters, const reference::ConvGeometry& g, bool this_size_only, bool pooled);
    void pack_direct(const float* filters, const reference::ConvGeometry& g);
    void lay_out_products(const float* filters, const reference::ConvGeometry& g, bool rows);

    size_t m_groups, m_out_channels, m_in_channels;
    reference::ConvGeometry::Axes m_kernel;
    // From a cache line, so that the tile's requests for a block's lines cover all of them, and on
    // 2 MB pages from 2 MB on: the filters come from memory at a layer's first step in a model.
    std::vector<float, PanelAllocator<float>> m_weights;
    std::vector<std::shared_ptr<const PreparedA>> m_products;
    std::vector<std::shared_ptr<const PreparedB>> m_transposed;
    std::vector<float> m_source;
    std::shared_ptr<Cuts> m_cuts;
    std::shared_ptr<const winograd::Filters> m_transformed;
};

// The filters laid out for the direct kernel, or null where that kernel never runs (no AVX2 and
// FMA on this processor). Only the groups, channels and window of `g` matter: the result serves
// every batch size and data size. With this_size_only, only the form that g itself (batch and
// data size included) runs on is laid out, so that the filters are kept twice at most (null for
// depthwise filters, which no form serves); other sizes still run, laying out their form per call.
// `pooled` says that g runs with an epilogue that pools (which the minimal filtering algorithm
// does not take), so that this_size_only lays out the direct kernel's form instead.
std::shared_ptr<const PreparedFilters> prepare_filters(const float* filters, const reference::ConvGeometry& g,
                                                       bool this_size_only = false, bool pooled = false);

// out = epilogue(convolution of data with filters). `prepared`, when given, must come from
// prepare_filters on these filters (only f32 uses it); `filters` may be null where `prepared` is
// restorable() (they are unpacked per call where it does not serve g alone).
template <class T>
void convolution(const T* data,
                 const T* filters,
                 T* out,
                 const reference::ConvGeometry& g,
                 const Epilogue<T>& epilogue = {},
                 const PreparedFilters* prepared = nullptr);

// Whether convolution() on g reads each element of an epilogue's residual only to compute the
// result's element at the same position, just before writing it (the 1x1 tiles): the result may
// then be written over the residual.
bool adds_residual_in_place(const reference::ConvGeometry& g);

// A 1x1 layer (`pointwise`, stride 1, no padding) whose result only a depthwise layer
// (`depthwise`) reads, run as one: each thread takes strips of the depthwise layer's result rows,
// runs the 1x1 layer over the rows a strip reads into scratch of its own, and the depthwise layer
// over them while they are in the core's cache, where the whole intermediate image would leave it
// between the layers. Each layer's epilogue (bias and activation) is its own; neither has a
// residual or a pooling. pair_available: this processor and these shapes run it (the results
// those of the two layers one after the other); pair_applies: besides, it measured faster.
bool pair_available(const reference::ConvGeometry& pointwise, const Epilogue<float>& first,
                    const reference::ConvGeometry& depthwise, const Epilogue<float>& second);
bool pair_applies(const reference::ConvGeometry& pointwise, const Epilogue<float>& first,
                  const reference::ConvGeometry& depthwise, const Epilogue<float>& second);
// out = second(depthwise(first(pointwise(data)))), where pair_available().
void pointwise_depthwise(const float* data, const float* pointwise_filters, const reference::ConvGeometry& pointwise,
                         const Epilogue<float>& first, const float* depthwise_filters,
                         const reference::ConvGeometry& depthwise, const Epilogue<float>& second, float* out);

// A depthwise layer and the 1x1 layer (stride 1, no padding) that alone reads its result, run as
// one the same way: for each strip of result rows the depthwise layer's rows into scratch, then the
// 1x1 layer over them while they are in the core's cache. The depthwise layer's epilogue is a bias
// and an activation; the 1x1 layer's may add a residual (laid out as the result) too.
bool reverse_pair_available(const reference::ConvGeometry& depthwise, const Epilogue<float>& first,
                            const reference::ConvGeometry& pointwise, const Epilogue<float>& second);
bool reverse_pair_applies(const reference::ConvGeometry& depthwise, const Epilogue<float>& first,
                          const reference::ConvGeometry& pointwise, const Epilogue<float>& second);
// out = second(pointwise(first(depthwise(data)))), where reverse_pair_available().
void depthwise_pointwise(const float* data, const float* depthwise_filters, const reference::ConvGeometry& depthwise,
                         const Epilogue<float>& first, const float* pointwise_filters,
                         const reference::ConvGeometry& pointwise, const Epilogue<float>& second, float* out);

// A layer of a run of convolutions: its filters, geometry and epilogue.
struct ConvLayer {
    const float* filters;
    reference::ConvGeometry geometry;
    Epilogue<float> epilogue;
};
// A 1x1 layer, the depthwise layer that alone reads its result and the 1x1 layer that alone reads
// that (its epilogue may add a residual), run as one: for each strip the first two as
// pointwise_depthwise does into scratch, then the last over it. triple_applies: where the first two
// apply as a pair, the last two could run as one, and the depthwise layer's result is as large as
// the pair's least (MobileNetV2's 96x56 and 144x56 gained, MobileNetV3's 64x56 did not).
bool triple_applies(const ConvLayer& expansion, const ConvLayer& depthwise, const ConvLayer& projection);
void pointwise_depthwise_pointwise(const float* data, const ConvLayer& expansion, const ConvLayer& depthwise,
                                   const ConvLayer& projection, float* out);

template <class T>
void convolution_backprop_data(const T* data, const T* filters, T* out, const reference::ConvGeometry& g);

namespace detail {

// The algorithms convolution() chooses from, so that tests can check each against the reference.
// depthwise: the planar row loop, or for f32 2-D windows with AVX2 the channels-last kernel.
// winograd: F(2x2, 3x3) where it applies (f32 3x3 windows at stride 1), else the automatic choice.
enum class ConvAlgorithm { automatic, im2col, direct, depthwise, winograd };

// Whether the direct kernel can run g here (f32, AVX2 and FMA).
bool direct_available(const reference::ConvGeometry& g);

// convolution() with the algorithm forced (direct only where direct_available).
template <class T>
void convolution(const T* data,
                 const T* filters,
                 T* out,
                 const reference::ConvGeometry& g,
                 const Epilogue<T>& epilogue,
                 const PreparedFilters* prepared,
                 ConvAlgorithm algorithm);

}  // namespace detail

}  // namespace qx::kernels
