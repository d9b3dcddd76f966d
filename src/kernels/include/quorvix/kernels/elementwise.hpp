#pragma once
// Element-wise loops split over the threads when the output is large. Each chunk runs the
// reference row kernels, so the results are the reference's, element for element.
//
// Instruction sets: any x86-64; the compiler vectorises the row kernels.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/unary.hpp"
#include "quorvix/reference/broadcast.hpp"

namespace qx::kernels {

// Output elements per chunk of a step of two inputs: each value moves half as many bytes again as
// in a unary step, so that a chunk moves the bytes of a unary one. ResNet-50's residual Add + Relu
// of 2048 x 7 x 7 values ran on one thread at 1.2-1.3 times its one-thread time at eight threads,
// its inputs spread over the caches of the cores that computed them.
inline constexpr size_t binary_grain = elementwise_grain / 3 * 2;

// Output elements per chunk where one input repeats a value along each row of the other (a scale
// per channel: the excitation's Multiply of a squeeze-and-excitation block). The other input is
// mostly a step's fresh result, spread over the caches of the cores that wrote it, and each
// thread of the step fetches its share from them at once, as the global pooling's lines do
// (sum_element_cost): MobileNetV3's 14x14 and 7x7 excitations ran on one thread at 1.1 to 2.5
// times their one-thread time at two and four threads.
inline constexpr size_t row_scale_grain = binary_grain / 4;

namespace elementwise_detail {

// Output elements a widened row holds at most (see below).
inline constexpr size_t wide_row = 512;

// Whether the plan has two axes, the row short, and each input either running on across rows
// or repeating the same row: a channel-last operand of a few values against a full tensor.
inline bool short_rows(const reference::BroadcastPlan& plan) {
    if (plan.dims.size() != 2 || plan.dims[1] * 4 > wide_row)
        return false;
    for (const auto& strides : plan.strides)
        if (strides[1] != 1 || (strides[0] != 0 && strides[0] != plan.dims[1]))
            return false;
    return true;
}

// An input repeating its row, tiled to `rows` rows; empty for an input that runs on.
template <class T>
std::vector<T> tiled(const T* x, const std::vector<size_t>& strides, size_t row, size_t rows) {
    std::vector<T> tile;
    if (strides[0] == 0)
        for (size_t r = 0; r < rows; ++r)
            tile.insert(tile.end(), x, x + row);
    return tile;
}

}  // namespace elementwise_detail

// reference::broadcast_binary, in parallel chunks of the output. Short rows are widened: a
// repeated row is tiled over several output rows, so each call of the row kernel covers
// hundreds of elements instead of a few (same arithmetic, element for element).
template <class TA, class TB, class TO, class F>
void broadcast_binary(const TA* a, const TB* b, TO* out, const reference::BroadcastPlan& plan, F f) {
    using namespace elementwise_detail;
    if (!short_rows(plan)) {
        const bool row_scale = plan.strides.size() == 2 && plan.row_moves(0) != plan.row_moves(1);
        parallel_for(plan.out_size, row_scale ? row_scale_grain : binary_grain, [&](size_t begin, size_t end) {
            reference::broadcast_binary_range(a, b, out, plan, begin, end, f);
        });
        return;
    }
    const size_t row = plan.dims[1], rows = wide_row / row, width = rows * row;
    const std::vector<TA> tile_a = tiled(a, plan.strides[0], row, rows);
    const std::vector<TB> tile_b = tiled(b, plan.strides[1], row, rows);
    const size_t groups = (plan.dims[0] + rows - 1) / rows;
    parallel_for(groups, std::max<size_t>(1, binary_grain / width), [&](size_t begin, size_t end) {
        for (size_t group = begin; group < end; ++group) {
            const size_t start = group * width, count = std::min(width, plan.out_size - start);
            const TA* pa = tile_a.empty() ? a + start : tile_a.data();
            const TB* pb = tile_b.empty() ? b + start : tile_b.data();
            reference::binary_row(pa, pb, out + start, count, true, true, f);
        }
    });
}

}  // namespace qx::kernels
