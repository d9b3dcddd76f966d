#pragma once
// Softmax and log-softmax along one axis.

#include <cmath>
#include <limits>
#include <vector>

#include "quorvix/reference/typed_eval.hpp"

namespace qx::reference {

// Each line along `axis` becomes its softmax (or log-softmax when `log`). Lines are processed
// `inner` at a time so the loops stay contiguous.
template <class T>
void softmax(const T* in, T* out, const Shape& shape, size_t axis, bool log) {
    using C = compute_t<T>;
    const AxisSplit split(shape, axis);
    const size_t n = split.length, inner = split.inner;
    // Per line: the maximum, the sum of exponentials, and the shifted values (log) or exponentials.
    std::vector<C> maximum(inner), sum(inner), shifted(n * inner);
    for (size_t o = 0; o < split.outer; ++o) {
        const T* x = in + o * n * inner;
        T* y = out + o * n * inner;
        std::fill(maximum.begin(), maximum.end(), -std::numeric_limits<C>::infinity());
        for (size_t k = 0; k < n; ++k)
            for (size_t j = 0; j < inner; ++j) {
                const C v = static_cast<C>(x[k * inner + j]);
                if (v > maximum[j] || std::isnan(v))
                    maximum[j] = v;
            }
        std::fill(sum.begin(), sum.end(), C(0));
        for (size_t k = 0; k < n; ++k)
            for (size_t j = 0; j < inner; ++j) {
                const C s = static_cast<C>(x[k * inner + j]) - maximum[j];
                const C e = std::exp(s);
                shifted[k * inner + j] = log ? s : e;
                sum[j] += e;
            }
        if (log)
            for (size_t j = 0; j < inner; ++j)
                sum[j] = std::log(sum[j]);
        for (size_t k = 0; k < n; ++k)
            for (size_t j = 0; j < inner; ++j) {
                const C v = shifted[k * inner + j];
                y[k * inner + j] = static_cast<T>(log ? v - sum[j] : v / sum[j]);
            }
    }
}

}  // namespace qx::reference
