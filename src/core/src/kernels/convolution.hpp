#pragma once
// Fast convolutions over the geometry of reference::convolution (which stays the oracle), for
// float and double:
// - depthwise (one input channel per group): a direct kernel over output rows;
// - 1x1 windows with unit strides and no padding: the data is already the matrix, one product
//   per image and group;
// - anything else: im2col on tiles of output positions, each tile multiplied by the filters;
//   tiles run in parallel and keep their columns in cache.

#include "../reference/convolution.hpp"

namespace qx::kernels {

template <class T>
void convolution(const T* data, const T* filters, T* out, const reference::ConvGeometry& g);

template <class T>
void convolution_backprop_data(const T* data, const T* filters, T* out, const reference::ConvGeometry& g);

}  // namespace qx::kernels
