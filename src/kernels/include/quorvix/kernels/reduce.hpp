#pragma once
// Reductions over one block of adjacent axes (trailing axes, leading axes, or a run in between:
// global pooling, per-row sums, per-channel statistics) as reference::reduce computes them, in
// parallel over the kept elements. Each result accumulates its elements in the reference's order,
// so the results are the reference's exactly; but f32 lines summed by a reducer that declares
// itself a plain sum (`static constexpr bool plain_sum = true`) take eight running sums of the
// reference's double accumulator, which round to the same float but where the two doubles fall
// either side of a float's rounding boundary. Other axis sets take the reference.
//
// Instruction sets: any x86-64, portable C++.

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "quorvix/base/parallel.hpp"
#include "quorvix/reference/reduce.hpp"

namespace qx::kernels {

namespace reduce_detail {

// The data seen as [outer, reduced, inner] with the reduced axes in the middle; false when the
// reduced axes (ignoring those of length 1) are not adjacent.
inline bool split_block(const Shape& shape, const AxisSet& axes, size_t& outer, size_t& reduced, size_t& inner) {
    const std::vector<size_t>& dims = shape;
    size_t first = dims.size(), last = 0;
    for (size_t i = 0; i < dims.size(); ++i)
        if (dims[i] != 1 && axes.count(i)) {
            first = std::min(first, i);
            last = i;
        }
    outer = reduced = inner = 1;
    for (size_t i = 0; i < dims.size(); ++i) {
        const bool within = first <= last && i >= first && i <= last;
        if (within && dims[i] != 1 && !axes.count(i))
            return false;
        (within ? reduced : (i < first ? outer : inner)) *= dims[i];
    }
    return true;
}

// The sum of n floats in eight running sums of doubles: the chains of additions overlap, and the
// compiler keeps the sums in vectors (the global poolings of MobileNetV3 ran twice as fast).
inline double line_sum(const float* x, size_t n) {
    constexpr size_t ways = 8;
    double sums[ways] = {};
    size_t i = 0;
    for (; i + ways <= n; i += ways)
#pragma GCC unroll 8
        for (size_t k = 0; k < ways; ++k)
            sums[k] += static_cast<double>(x[i + k]);
    for (; i < n; ++i)
        sums[i % ways] += static_cast<double>(x[i]);
    return ((sums[0] + sums[4]) + (sums[1] + sums[5])) + ((sums[2] + sums[6]) + (sums[3] + sums[7]));
}

// Elementary operations an element of a summed line counts for when the lines are split over the
// threads: the lines are mostly a step's fresh result, spread over the caches of the cores that
// wrote it, and each thread that shares the sum fetches its part from them at once.
inline constexpr size_t sum_element_cost = 4;

template <class Reducer>
constexpr bool plain_sum() {
    if constexpr (requires { Reducer::plain_sum; })
        return Reducer::plain_sum;
    else
        return false;
}

}  // namespace reduce_detail

// reference::reduce, same reducer interface.
template <class T, class Reducer>
void reduce(const Tensor& in, Tensor& out, const AxisSet& axes, const Reducer& reducer) {
    using A = reference::accumulate_t<T>;
    using C = reference::compute_t<T>;
    size_t outer = 1, length = 1, inner = 1;
    if (!reduce_detail::split_block(in.get_shape(), axes, outer, length, inner))
        return reference::reduce<T>(in, out, axes, reducer);
    const T* x = in.data<const T>();
    T* y = out.data<T>();
    const size_t count = reference::reduction_count(in.get_shape(), axes);
    const auto finish = [&](A acc) { return static_cast<T>(static_cast<C>(reducer.finish(acc, count))); };
    if constexpr (std::is_same_v<T, float> && std::is_same_v<A, double> && reduce_detail::plain_sum<Reducer>()) {
        if (inner == 1) {
            parallel_for(outer, grain_for(length * reduce_detail::sum_element_cost), [&](size_t begin, size_t end) {
                for (size_t o = begin; o < end; ++o)
                    y[o] = finish(reduce_detail::line_sum(x + o * length, length));
            });
            return;
        }
    }
    if (inner == 1) {
        // Lines in groups of `lanes`: each line still sums in its own order, but the groups'
        // chains of additions overlap instead of each step waiting on the one before it (a
        // global pooling of 28x28 planes ran at one addition per latency).
        constexpr size_t lanes = 8;
        parallel_for((outer + lanes - 1) / lanes, grain_for(length * lanes), [&](size_t begin, size_t end) {
            for (size_t o0 = begin * lanes; o0 < std::min(outer, end * lanes); o0 += lanes) {
                const size_t n = std::min(lanes, outer - o0);
                A acc[lanes];
                std::fill_n(acc, lanes, reducer.init());
                const T* line = x + o0 * length;
                if (n == lanes) {
                    for (size_t i = 0; i < length; ++i)
#pragma GCC unroll 8
                        for (size_t l = 0; l < lanes; ++l)
                            acc[l] = reducer.step(acc[l], static_cast<A>(static_cast<C>(line[l * length + i])));
                } else {
                    for (size_t l = 0; l < n; ++l)
                        for (size_t i = 0; i < length; ++i)
                            acc[l] = reducer.step(acc[l], static_cast<A>(static_cast<C>(line[l * length + i])));
                }
                for (size_t l = 0; l < n; ++l)
                    y[o0 + l] = finish(acc[l]);
            }
        });
        return;
    }
    // Blocks of kept columns, each accumulated across the reduced rows; narrower blocks when the
    // outer lines alone leave idle threads that the reduction is worth.
    size_t block = 4096;
    const size_t threads = threads_for(outer * length * inner);
    if (outer * ((inner + block - 1) / block) < threads) {
        const size_t per_line = (threads + outer - 1) / outer;
        block = std::max<size_t>(1024, ((inner + per_line - 1) / per_line + 15) / 16 * 16);
    }
    const size_t blocks = (inner + block - 1) / block;
    parallel_for(outer * blocks, grain_for(length * std::min(inner, block)), [&](size_t begin, size_t end) {
        std::vector<A> acc(std::min(inner, block));
        for (size_t item = begin; item < end; ++item) {
            const size_t o = item / blocks, j0 = item % blocks * block, width = std::min(block, inner - j0);
            std::fill_n(acc.begin(), width, reducer.init());
            for (size_t r = 0; r < length; ++r) {
                const T* row = x + (o * length + r) * inner + j0;
                for (size_t j = 0; j < width; ++j)
                    acc[j] = reducer.step(acc[j], static_cast<A>(static_cast<C>(row[j])));
            }
            for (size_t j = 0; j < width; ++j)
                y[o * inner + j0 + j] = finish(acc[j]);
        }
    });
}

}  // namespace qx::kernels
