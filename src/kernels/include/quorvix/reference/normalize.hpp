/*
 * The three kernels make two kinds of pass. mvn and normalize_l2 first gather per-slot sums
 * through for_each_reduced, turn them into one mean, scale or norm per slot, and then walk the
 * elements in the same order again to write each result. batch_norm_inference instead folds gamma
 * and the variance into one scale per channel and writes everything in a single pass. Every result
 * is narrowed through compute_t<T> before it is stored as T.
 */
#pragma once
// Normalisation kernels: mean-variance (MVN), L2 and batch normalisation. They accumulate in double.

#include <algorithm>
#include <cmath>
#include <vector>

#include "quorvix/reference/reduce.hpp"

namespace qx::reference {

// y = (x - mean) * scale, mean and scale taken over `axes` (see MVN).
template <class T>
void mvn(const Tensor& in,
         Tensor& out,
         const AxisSet& axes,
         bool normalize_variance,
         double eps,
         bool eps_inside_sqrt) {
    const T* x = in.data<const T>();
    T* y = out.data<T>();
    const Shape& shape = in.get_shape();
    const size_t slots = shape_size(reduced_shape(shape, axes));
    const auto count = static_cast<double>(reduction_count(shape, axes));
    // scale starts at 1, so without normalize_variance each output is only x minus its slot's
    // mean.
    std::vector<double> mean(slots, 0.0), scale(slots, 1.0);
    for_each_reduced(shape, axes, [&](size_t i, size_t o) { mean[o] += static_cast<double>(x[i]); });
    for (double& m : mean)
        m /= count;
    if (normalize_variance) {
        std::vector<double> variance(slots, 0.0);
        for_each_reduced(shape, axes, [&](size_t i, size_t o) {
            const double d = static_cast<double>(x[i]) - mean[o];
            variance[o] += d * d;
        });
        for (size_t o = 0; o < slots; ++o) {
            // This is the population variance: the sum of squares is divided by count, not count -
            // 1.
            const double v = variance[o] / count;
            // eps_inside_sqrt picks where eps goes. With v = 0 and eps = 1e-9, sqrt(v + eps) gives
            // a scale of about 31623, while sqrt(v) + eps gives 1e9.
            scale[o] = 1.0 / (eps_inside_sqrt ? std::sqrt(v + eps) : std::sqrt(v) + eps);
        }
    }
    for_each_reduced(shape, axes, [&](size_t i, size_t o) {
        y[i] = static_cast<T>(static_cast<compute_t<T>>((static_cast<double>(x[i]) - mean[o]) * scale[o]));
    });
}

// y = x / sqrt(sum(x^2) + eps) or x / sqrt(max(sum(x^2), eps)) over `axes`.
template <class T>
void normalize_l2(const Tensor& in, Tensor& out, const AxisSet& axes, double eps, bool eps_add) {
    const T* x = in.data<const T>();
    T* y = out.data<T>();
    const Shape& shape = in.get_shape();
    std::vector<double> norm(shape_size(reduced_shape(shape, axes)), 0.0);
    for_each_reduced(shape, axes, [&](size_t i, size_t o) {
        const auto v = static_cast<double>(x[i]);
        norm[o] += v * v;
    });
    // With a sum of squares of 4 and eps = 1, eps_add gives sqrt(5), and the max form gives
    // sqrt(4) = 2.
    for (double& n : norm)
        n = std::sqrt(eps_add ? n + eps : std::max(n, eps));
    for_each_reduced(shape, axes, [&](size_t i, size_t o) {
        y[i] = static_cast<T>(static_cast<compute_t<T>>(static_cast<double>(x[i]) / norm[o]));
    });
}

// y = gamma * (x - mean) / sqrt(variance + eps) + beta per channel (axis 1).
template <class T>
void batch_norm_inference(const Tensor& in,
                          const T* gamma,
                          const T* beta,
                          const T* mean,
                          const T* variance,
                          Tensor& out,
                          double eps) {
    const T* x = in.data<const T>();
    T* y = out.data<T>();
    const AxisSplit split(in.get_shape(), 1);
    const size_t channels = split.length, inner = split.inner;
    std::vector<double> scale(channels);
    for (size_t c = 0; c < channels; ++c)
        scale[c] = static_cast<double>(gamma[c]) / std::sqrt(static_cast<double>(variance[c]) + eps);
    for (size_t o = 0; o < split.outer; ++o)
        for (size_t c = 0; c < channels; ++c) {
            const double m = static_cast<double>(mean[c]), b = static_cast<double>(beta[c]);
            // The data is laid out as [outer, channels, inner], so each (o, c) pair owns one
            // contiguous run of inner elements.
            const size_t base = (o * channels + c) * inner;
            for (size_t j = base; j < base + inner; ++j)
                y[j] = static_cast<T>(static_cast<compute_t<T>>((static_cast<double>(x[j]) - m) * scale[c] + b));
        }
}

}  // namespace qx::reference
