#pragma once
// Mean-variance normalisation of contiguous rows: the form MVN takes when its axes are the
// trailing ones (layer, instance and group normalisation). reference::mvn stays the oracle.
//
// One pass per row gathers the sum and the sum of squares of the values minus the row's first
// value, so that a large common offset does not cancel the variance away: float rows in vector
// float sums over blocks of 256 values whose totals add up in double, double rows in double. A
// second pass writes (x - first - offset) * scale. Rows run in parallel.
//
// Instruction sets: float rows in the widest vectors the processor has (AVX-512, AVX2, else 16
// bytes); double rows in the compiler's vector types of 16 bytes.

#include <cstddef>

#include "quorvix/base/axis_set.hpp"
#include "quorvix/base/shape.hpp"

namespace qx::kernels {

// y = (x - mean) * scale per row of `length` values, scale as MVN says (1 without
// normalize_variance). Instantiated for float and double.
template <class T>
void mvn_rows(const T* x,
              T* y,
              size_t rows,
              size_t length,
              bool normalize_variance,
              double eps,
              bool eps_inside_sqrt);

// mvn_rows (variance normalised) followed by y * gamma + beta, gamma and beta (null: none) of
// `period` values repeating along each row: layer normalisation with its scale and bias in the
// same pass. `length` is a multiple of `period`.
void mvn_rows_affine(const float* x,
                     float* y,
                     size_t rows,
                     size_t length,
                     double eps,
                     bool eps_inside_sqrt,
                     const float* gamma,
                     const float* beta,
                     size_t period);

// Root-mean-square normalisation of rows of `length` values: y = x / sqrt(mean(x * x) + eps) *
// gamma, gamma one value or `length` values. The quotient and the product round apart, as the
// separate operations do; the mean square is summed in eight running sums.
void rms_rows(const float* x, float* y, size_t rows, size_t length, float eps, const float* gamma, size_t gamma_size);

// Group normalisation of x [batch, channels, spatial]: the channels fall into `groups` groups of
// contiguous rows, each normalised as one row (eps inside the square root), then
// y = normalised * scale[c] + bias[c] per channel. Instantiated for float and double.
template <class T>
void group_norm(const T* x,
                T* y,
                const T* scale,
                const T* bias,
                size_t batch,
                size_t channels,
                size_t groups,
                size_t spatial,
                double eps);

// Local response normalisation of x of `shape` over the window of `size` positions along each of
// `axes` (see op::v0::LRN), squares summed in double. Instantiated for float and double.
template <class T>
void lrn(const T* x, T* y, const Shape& shape, const AxisSet& axes, double alpha, double beta, double bias, size_t size);

}  // namespace qx::kernels
