#pragma once
// Broadcasting element-wise kernels: the output is walked row by row, each input through its own
// strides, 0 on the axes where it is broadcast.
//
// A BroadcastPlan merges the output's axes wherever no input changes between being broadcast and
// not, so operands of equal shape, or a scalar with anything, give one long row: the loops
// below then run over contiguous memory (or a repeated scalar) without index arithmetic.
//
//   Shape out_shape;
//   BroadcastPlan plan;
//   if (!make_broadcast_plan({a.get_shape(), b.get_shape()}, spec, out_shape, plan)) ...
//   broadcast_binary(pa, pb, pout, plan, [](auto x, auto y) { return x + y; });
//
// Kernels get values in their compute type (float for f16 and bf16, the type itself otherwise)
// and the result is converted once to the output type.

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "quorvix/base/shape.hpp"
#include "quorvix/base/broadcast_spec.hpp"
#include "quorvix/reference/compute_type.hpp"

namespace qx::reference {

struct BroadcastPlan {
    // Merged output axes, the last one being the row; at least one axis.
    std::vector<size_t> dims;
    // strides[input][axis]: element stride of that input along the merged axis (0: broadcast).
    std::vector<std::vector<size_t>> strides;
    size_t out_size = 0;

    // Whether the input advances along the row (stride 1) or repeats one value (stride 0).
    bool row_moves(size_t input) const { return strides[input].back() != 0; }
};

// The output shape of broadcasting `shapes` under `spec` and the plan that walks them. NUMPY
// broadcasts all of them together; PDPD places each later shape onto the first; NONE and
// EXPLICIT require equal shapes. False when they do not broadcast.
bool make_broadcast_plan(const std::vector<Shape>& shapes,
                         const op::AutoBroadcastSpec& spec,
                         Shape& out_shape,
                         BroadcastPlan& plan);

// Calls row(offsets, out_offset, count) for the output elements [begin, end), row by row (the
// first and last pieces may be parts of rows): offsets[i] is the element offset of input i at
// out_offset.
template <class Row>
void for_each_row_in(const BroadcastPlan& plan, size_t begin, size_t end, Row&& row) {
    if (begin >= end)
        return;
    const size_t inputs = plan.strides.size();
    const size_t outer = plan.dims.size() - 1;
    const size_t row_length = plan.dims.back();
    // The coordinate of the first row and the inputs' offsets at its start.
    std::vector<size_t> offsets(inputs, 0), shifted(inputs);
    std::vector<size_t> coordinate(outer, 0);
    for (size_t axis = outer, r = begin / row_length; axis-- > 0; r /= plan.dims[axis]) {
        coordinate[axis] = r % plan.dims[axis];
        for (size_t i = 0; i < inputs; ++i)
            offsets[i] += coordinate[axis] * plan.strides[i][axis];
    }
    size_t skip = begin % row_length;
    for (size_t out_offset = begin; out_offset < end;) {
        const size_t count = std::min(row_length - skip, end - out_offset);
        for (size_t i = 0; i < inputs; ++i)
            shifted[i] = offsets[i] + skip * plan.strides[i].back();
        row(shifted.data(), out_offset, count);
        out_offset += count;
        skip = 0;
        // Next row: advance the outer axes like an odometer.
        for (size_t axis = outer; axis-- > 0;) {
            for (size_t i = 0; i < inputs; ++i)
                offsets[i] += plan.strides[i][axis];
            if (++coordinate[axis] < plan.dims[axis])
                break;
            for (size_t i = 0; i < inputs; ++i)
                offsets[i] -= plan.strides[i][axis] * plan.dims[axis];
            coordinate[axis] = 0;
        }
    }
}

// Calls row(offsets, out_offset, count) for every row of the output: offsets[i] is the element
// offset of input i at the row's start, out_offset the output's.
template <class Row>
void for_each_row(const BroadcastPlan& plan, Row&& row) {
    for_each_row_in(plan, 0, plan.out_size, row);
}


// po[k] = f(pa[k], pb[k]) for k < count, an input that does not move repeating its first value.
template <class TA, class TB, class TO, class F>
void binary_row(const TA* pa, const TB* pb, TO* po, size_t count, bool a_moves, bool b_moves, F& f) {
    using CA = compute_t<TA>;
    using CB = compute_t<TB>;
    if (a_moves && b_moves) {
        for (size_t k = 0; k < count; ++k)
            po[k] = static_cast<TO>(f(static_cast<CA>(pa[k]), static_cast<CB>(pb[k])));
    } else if (a_moves) {
        const CB vb = static_cast<CB>(*pb);
        for (size_t k = 0; k < count; ++k)
            po[k] = static_cast<TO>(f(static_cast<CA>(pa[k]), vb));
    } else if (b_moves) {
        const CA va = static_cast<CA>(*pa);
        for (size_t k = 0; k < count; ++k)
            po[k] = static_cast<TO>(f(va, static_cast<CB>(pb[k])));
    } else {
        const TO value = static_cast<TO>(f(static_cast<CA>(*pa), static_cast<CB>(*pb)));
        for (size_t k = 0; k < count; ++k)
            po[k] = value;
    }
}

// out[k] = f(a[k], b[k]) for the output elements [begin, end) of the plan of two inputs.
template <class TA, class TB, class TO, class F>
void broadcast_binary_range(const TA* a, const TB* b, TO* out, const BroadcastPlan& plan, size_t begin, size_t end,
                            F& f) {
    const bool a_moves = plan.row_moves(0);
    const bool b_moves = plan.row_moves(1);
    for_each_row_in(plan, begin, end, [&](const size_t* offsets, size_t out_offset, size_t count) {
        binary_row(a + offsets[0], b + offsets[1], out + out_offset, count, a_moves, b_moves, f);
    });
}

// out[k] = f(a[k], b[k]) over the plan of two inputs.
template <class TA, class TB, class TO, class F>
void broadcast_binary(const TA* a, const TB* b, TO* out, const BroadcastPlan& plan, F f) {
    broadcast_binary_range(a, b, out, plan, 0, plan.out_size, f);
}

// out[k] = f(a[k], b[k], c[k]) over the plan of three inputs.
template <class TA, class TB, class TC, class TO, class F>
void broadcast_ternary(const TA* a, const TB* b, const TC* c, TO* out, const BroadcastPlan& plan, F f) {
    const size_t sa = plan.row_moves(0), sb = plan.row_moves(1), sc = plan.row_moves(2);
    for_each_row(plan, [&](const size_t* offsets, size_t out_offset, size_t count) {
        const TA* pa = a + offsets[0];
        const TB* pb = b + offsets[1];
        const TC* pc = c + offsets[2];
        TO* po = out + out_offset;
        for (size_t k = 0; k < count; ++k)
            po[k] = f(pa[k * sa], pb[k * sb], pc[k * sc]);
    });
}

}  // namespace qx::reference
