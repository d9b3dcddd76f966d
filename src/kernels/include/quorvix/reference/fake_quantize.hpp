#pragma once
// FakeQuantize kernel (see quorvix/op/fake_quantize.hpp for the formula). C is the type of the
// arithmetic: float, or double for f64 data.

#include <algorithm>
#include <array>
#include <cmath>

#include "quorvix/reference/broadcast.hpp"

namespace qx::reference {

// The plan walks data (input 0) and input_low, input_high, output_low, output_high (inputs 1-4).
template <class T, class C>
void fake_quantize(const T* data, const std::array<const T*, 4>& ranges, T* out, const BroadcastPlan& plan,
                   size_t levels) {
    const C steps = static_cast<C>(levels - 1);
    std::array<size_t, 5> step{};
    for (size_t i = 0; i < step.size(); ++i)
        step[i] = plan.row_moves(i);
    for_each_row(plan, [&](const size_t* offsets, size_t out_offset, size_t count) {
        for (size_t k = 0; k < count; ++k) {
            const C x = static_cast<C>(data[offsets[0] + k * step[0]]);
            const C il = static_cast<C>(ranges[0][offsets[1] + k * step[1]]);
            const C ih = static_cast<C>(ranges[1][offsets[2] + k * step[2]]);
            const C ol = static_cast<C>(ranges[2][offsets[3] + k * step[3]]);
            const C oh = static_cast<C>(ranges[3][offsets[4] + k * step[4]]);
            C y;
            if (x <= std::min(il, ih))
                y = ol;
            else if (x > std::max(il, ih))
                y = oh;
            else
                y = std::nearbyint((x - il) / (ih - il) * steps) / steps * (oh - ol) + ol;
            out[out_offset + k] = T(y);
        }
    });
}

}  // namespace qx::reference
