/*
 * Computes softmax or log-softmax along one axis of a real tensor. softmax_real splits the shape
 * into outer lines, the axis length and inner columns, then picks a path. With inner 1 each line
 * is contiguous and a task handles whole lines. Otherwise a task takes blocks of up to 256 columns
 * and walks the axis with stride inner. Both paths subtract each line's maximum before exp, sum
 * the exponentials, then divide by the sum or subtract its log.
 */
#include "quorvix/kernels/softmax.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/math.hpp"

namespace qx::kernels {

namespace {

// Columns of the inner axes one task handles when the axis is not the last.
constexpr size_t column_block = 256;

// The reference's maximum: NaN wins.
template <class T>
void take_maximum(T& maximum, T v) {
    // Once maximum is NaN, no comparison with it is true, so the NaN stays for the rest of the
    // line.
    if (v > maximum || std::isnan(v))
        maximum = v;
}

// y[k] = x[k] - shift for k < count; returns the sum of exp(y[k]).
template <class T>
T shift_and_sum(const T* x, T* y, size_t count, T shift, bool log) {
    for (size_t k = 0; k < count; ++k)
        y[k] = x[k] - shift;
    T sum = 0;
    if (!log) {
        Exp{}(y, y, count);
        for (size_t k = 0; k < count; ++k)
            sum += y[k];
        return sum;
    }
    // The shifted values stay; their exponentials pass through a block.
    T block[column_block];
    for (size_t k0 = 0; k0 < count; k0 += column_block) {
        const size_t n = std::min(column_block, count - k0);
        Exp{}(y + k0, block, n);
        for (size_t k = 0; k < n; ++k)
            sum += block[k];
    }
    return sum;
}

// Lines along the last axis: contiguous.
template <class T>
void last_axis(const T* in, T* out, size_t lines, size_t n, bool log) {
    parallel_for(lines, grain_for(n * 16), [&](size_t begin, size_t end) {
        for (size_t o = begin; o < end; ++o) {
            // Float lines go to softmax_row_f32; the generic code below still compiles for float
            // but is skipped by the continue.
            if constexpr (std::is_same_v<T, float>) {
                softmax_row_f32(in + o * n, out + o * n, n, log);
                continue;
            }
            const T* x = in + o * n;
            T* y = out + o * n;
            T maximum = -std::numeric_limits<T>::infinity();
            for (size_t k = 0; k < n; ++k)
                take_maximum(maximum, x[k]);
            const T sum = shift_and_sum(x, y, n, maximum, log);
            // Here y holds x minus maximum, so subtracting log(sum) yields log-softmax directly.
            if (log) {
                const T log_sum = std::log(sum);
                for (size_t k = 0; k < n; ++k)
                    y[k] -= log_sum;
            } else {
                for (size_t k = 0; k < n; ++k)
                    y[k] /= sum;
            }
        }
    });
}

// Lines across `inner` contiguous columns, a block of columns per task.
template <class T>
void inner_axis(const T* in, T* out, size_t outer, size_t n, size_t inner, bool log) {
    const size_t blocks = (inner + column_block - 1) / column_block;
    parallel_for(outer * blocks, grain_for(n * std::min(inner, column_block) * 16), [&](size_t begin, size_t end) {
        T maximum[column_block], sum[column_block], e[column_block];
        for (size_t item = begin; item < end; ++item) {
            // Example: inner 600 gives blocks 3; item 4 is o 1, j0 256, width 256; item 5 is o 1,
            // j0 512, width 88.
            const size_t o = item / blocks, j0 = item % blocks * column_block;
            const size_t width = std::min(column_block, inner - j0);
            const T* x = in + o * n * inner + j0;
            T* y = out + o * n * inner + j0;
            std::fill_n(maximum, width, -std::numeric_limits<T>::infinity());
            for (size_t k = 0; k < n; ++k)
                for (size_t j = 0; j < width; ++j)
                    take_maximum(maximum[j], x[k * inner + j]);
            std::fill_n(sum, width, T(0));
            for (size_t k = 0; k < n; ++k) {
                T* row = y + k * inner;
                for (size_t j = 0; j < width; ++j)
                    row[j] = x[k * inner + j] - maximum[j];
                // With log, the exponentials go to e so that row keeps the shifted values for the
                // last pass; otherwise row is overwritten by its own exponentials.
                Exp{}(row, log ? e : row, width);
                const T* values = log ? e : row;
                for (size_t j = 0; j < width; ++j)
                    sum[j] += values[j];
            }
            // Turning the sums into logs here lets the last pass apply one subtraction per
            // element.
            if (log)
                for (size_t j = 0; j < width; ++j)
                    sum[j] = std::log(sum[j]);
            for (size_t k = 0; k < n; ++k) {
                T* row = y + k * inner;
                for (size_t j = 0; j < width; ++j)
                    row[j] = log ? row[j] - sum[j] : row[j] / sum[j];
            }
        }
    });
}

}  // namespace

template <class T>
void softmax_real(const T* in, T* out, const Shape& shape, size_t axis, bool log) {
    const reference::AxisSplit split(shape, axis);
    // Any zero extent leaves nothing to compute or write.
    if (split.outer * split.length * split.inner == 0)
        return;
    if (split.inner == 1)
        last_axis(in, out, split.outer, split.length, log);
    else
        inner_axis(in, out, split.outer, split.length, split.inner, log);
}

// Only float and double are instantiated, so other element types will not link.
template void softmax_real<float>(const float*, float*, const Shape&, size_t, bool);
template void softmax_real<double>(const double*, double*, const Shape&, size_t, bool);

}  // namespace qx::kernels
