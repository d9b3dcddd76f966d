#pragma once
// Reductions over a set of axes, and the index walk that MVN and NormalizeL2 share with them.

#include <vector>

#include "quorvix/base/axis_set.hpp"
#include "quorvix/reference/typed_eval.hpp"

namespace qx::reference {

// The shape with every axis of `axes` set to 1.
inline Shape reduced_shape(const Shape& shape, const AxisSet& axes) {
    Shape reduced = shape;
    for (const size_t axis : axes)
        reduced[static_cast<std::ptrdiff_t>(axis)] = 1;
    return reduced;
}

// Calls f(i, o) for every element i of a tensor of `shape` in row-major order, where o is the
// row-major index of its slot in reduced_shape(shape, axes).
template <class F>
void for_each_reduced(const Shape& shape, const AxisSet& axes, F&& f) {
    const std::vector<size_t>& dims = shape;
    const size_t rank = dims.size();
    const size_t count = shape_size(shape);
    if (count == 0)
        return;
    if (rank == 0) {
        f(size_t(0), size_t(0));
        return;
    }
    // Slot strides: those of the reduced shape, 0 along reduced axes.
    std::vector<size_t> strides(rank, 0);
    for (size_t axis = rank, stride = 1; axis-- > 0;) {
        if (!axes.count(axis)) {
            strides[axis] = stride;
            stride *= dims[axis];
        }
    }
    // The last axis runs in the inner loop; the others advance like an odometer.
    const size_t inner = dims[rank - 1], inner_stride = strides[rank - 1];
    std::vector<size_t> index(rank - 1, 0);
    size_t slot = 0;
    for (size_t i = 0; i < count;) {
        for (size_t j = 0; j < inner; ++j, ++i)
            f(i, slot + j * inner_stride);
        for (size_t axis = rank - 1; axis-- > 0;) {
            slot += strides[axis];
            if (++index[axis] < dims[axis])
                break;
            slot -= strides[axis] * dims[axis];
            index[axis] = 0;
        }
    }
}

// Number of elements that fall into each slot.
inline size_t reduction_count(const Shape& shape, const AxisSet& axes) {
    size_t count = 1;
    for (const size_t axis : axes)
        count *= shape[static_cast<std::ptrdiff_t>(axis)];
    return count;
}

// Reduces `in` over `axes` into `out` (already shaped). The reducer gives, over accumulate type A:
//   A init() const;  A step(A acc, A value) const;  A finish(A acc, size_t count) const.
template <class T, class Reducer>
void reduce(const Tensor& in, Tensor& out, const AxisSet& axes, const Reducer& reducer) {
    using A = accumulate_t<T>;
    const T* x = in.data<const T>();
    T* y = out.data<T>();
    std::vector<A> acc(out.get_size(), reducer.init());
    for_each_reduced(in.get_shape(), axes, [&](size_t i, size_t o) {
        acc[o] = reducer.step(acc[o], static_cast<A>(static_cast<compute_t<T>>(x[i])));
    });
    const size_t count = reduction_count(in.get_shape(), axes);
    for (size_t o = 0; o < acc.size(); ++o)
        y[o] = static_cast<T>(static_cast<compute_t<T>>(reducer.finish(acc[o], count)));
}

}  // namespace qx::reference
