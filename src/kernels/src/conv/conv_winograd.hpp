#pragma once
// 3x3 f32 convolutions at stride and dilation 1 by the minimal filtering algorithm F(2x2, 3x3):
// each 2x2 block of outputs comes from a 4x4 tile of the data through 16 products instead of 36.
// The data tiles and the filters are transformed into 16 points each; per point, the transformed
// filters (output x input channels) multiply the transformed tiles (input channels x tiles) on
// the product's panel kernel; the 16 results of a tile transform back into its four outputs.
//
// The transforms add and subtract (the filters' also halve), so results differ from the direct
// sum by a few roundings more: on ResNet-like layers some 1e-6 relative to the outputs' scale.
//
// Works on the calling thread's arena: parallel_for over images and blocks of tiles (a block per
// thread, in slices that threads done early take over, where the tiles split so), or, where
// the output channels outnumber the tiles (14x14 and smaller images of many channels), over the
// transformed data shared by all: its points' products (tiles on the product's rows) or pieces of
// the output channels, so that each thread reads only a share of the transformed filters. The
// prepared filters (Filters) are immutable and may serve any number of threads at once.

#include <memory>
#include <vector>

#include "quorvix/kernels/epilogue.hpp"
#include "quorvix/kernels/gemm.hpp"
#include "quorvix/reference/convolution.hpp"

namespace qx::kernels::winograd {

// Points of a transformed tile (4 x 4).
inline constexpr size_t points = 16;

// Whether g can run here: f32 2-D 3x3 windows at stride and dilation 1, more than one input
// channel per group, on a processor with AVX2 and FMA (the product's panel kernel).
bool applies(const reference::ConvGeometry& g);

// The transformed filters of every group: per group and point, the output x input channels
// matrix laid out as the product's A (tiles on the product's columns), or, for images of few
// tiles (tiles_on_rows), its transpose as the product's B (tiles on its rows, output channels on
// its columns). The transform rounds: only the four corner taps of a filter pass through it
// unchanged. With `restorable` the five others are kept beside the points (5/9 of the filters),
// so that the filters can be written back exactly.
class Filters {
public:
    Filters(const float* filters, const reference::ConvGeometry& g, bool restorable = false);
    // Whether these hold the transposed form.
    bool tiles_on_rows() const { return !m_columns.empty(); }
    const PreparedA& at(size_t group, size_t point) const { return *m_points[group * points + point]; }
    const PreparedB& columns(size_t group, size_t point) const { return *m_columns[group * points + point]; }
    // Output channels that pieces of the product start at multiples of.
    size_t channel_step() const;
    // Whether they were laid out for the product's kernel under the present cap of the
    // instruction set.
    bool current() const;
    // Whether these were made restorable.
    bool restorable() const { return !m_rounded_taps.empty(); }
    // Writes the filters these were made from, bit for bit (groups x out x in x 3 x 3 values),
    // for restorable() ones.
    void unpack(float* filters) const;

private:
    size_t m_groups, m_out, m_in;
    std::vector<std::shared_ptr<const PreparedA>> m_points;
    std::vector<std::shared_ptr<const PreparedB>> m_columns;
    std::vector<float> m_rounded_taps;  // per filter, the taps other than the corners
};

// out = epilogue(convolution of data with the filters that `filters` transformed), for g that
// applies() and carries no pooling.
void convolution(const float* data, const Filters& filters, float* out, const reference::ConvGeometry& g,
                 const Epilogue<float>& e);

}  // namespace qx::kernels::winograd
