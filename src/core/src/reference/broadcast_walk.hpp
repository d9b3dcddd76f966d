#pragma once
// A walk over the elements of a tensor together with the elements of smaller inputs that
// numpy broadcasting pairs with them, for element-wise kernels of several inputs.

#include <array>
#include <cstddef>
#include <vector>

#include "quorvix/core/shape.hpp"

namespace qx::reference {

// Whether `in` broadcasts to exactly `out` (numpy rules, aligned at the last axis).
inline bool broadcasts_to(const Shape& in, const Shape& out) {
    if (in.size() > out.size())
        return false;
    for (size_t a = 0; a < in.size(); ++a) {
        const size_t length = in[a];
        if (length != 1 && length != out[out.size() - in.size() + a])
            return false;
    }
    return true;
}

// Calls f(i, index) for every element i of a tensor of shape `out` in row-major order, where
// index[k] is the flat index of the element of input k paired with it. Input shapes are
// aligned at their last axis, have at most out's rank, and each axis is 1 or out's length.
template <size_t N, class F>
void for_each_broadcast(const Shape& out, const std::array<Shape, N>& inputs, F&& f) {
    const size_t rank = out.size();
    std::array<std::vector<size_t>, N> strides;
    for (size_t k = 0; k < N; ++k) {
        const Shape& in = inputs[k];
        strides[k].assign(rank, 0);
        size_t stride = 1;
        for (size_t a = in.size(); a-- > 0;) {
            if (in[a] != 1)
                strides[k][rank - in.size() + a] = stride;
            stride *= in[a];
        }
    }
    const size_t total = shape_size(out);
    std::vector<size_t> coord(rank, 0);
    std::array<size_t, N> index{};
    for (size_t i = 0; i < total; ++i) {
        f(i, index);
        for (size_t axis = rank; axis-- > 0;) {
            for (size_t k = 0; k < N; ++k)
                index[k] += strides[k][axis];
            if (++coord[axis] < out[axis])
                break;
            for (size_t k = 0; k < N; ++k)
                index[k] -= strides[k][axis] * out[axis];
            coord[axis] = 0;
        }
    }
}

}  // namespace qx::reference
