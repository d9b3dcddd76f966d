#pragma once
// FakeQuantize kernel (see quorvix/op/fake_quantize.hpp for the formula). C is the type of the
// arithmetic: float, or double for f64 data.

#include <array>
#include <cmath>

#include "broadcast_walk.hpp"

namespace qx::reference {

// ranges: input_low, input_high, output_low, output_high, each with a shape that broadcasts
// numpy-style to `shape`.
template <class T, class C>
void fake_quantize(const T* data,
                   const std::array<const T*, 4>& ranges,
                   const std::array<Shape, 4>& range_shapes,
                   T* out,
                   const Shape& shape,
                   size_t levels) {
    const C steps = static_cast<C>(levels - 1);
    for_each_broadcast(shape, range_shapes, [&](size_t i, const std::array<size_t, 4>& at) {
        const C x = static_cast<C>(data[i]);
        const C il = static_cast<C>(ranges[0][at[0]]), ih = static_cast<C>(ranges[1][at[1]]);
        const C ol = static_cast<C>(ranges[2][at[2]]), oh = static_cast<C>(ranges[3][at[3]]);
        C y;
        if (x <= std::min(il, ih))
            y = ol;
        else if (x > std::max(il, ih))
            y = oh;
        else
            y = std::nearbyint((x - il) / (ih - il) * steps) / steps * (oh - ol) + ol;
        out[i] = T(y);
    });
}

}  // namespace qx::reference
