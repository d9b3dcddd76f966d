#pragma once
// FakeConvert kernel: each value scaled, shifted, rounded to an 8-bit float and back, unshifted
// and unscaled. Every step rounds to the data's type T, as the same steps written as separate
// operations in T would; values beyond the 8-bit type's largest finite magnitude saturate to it.

#include <algorithm>
#include <cmath>

#include "quorvix/reference/broadcast.hpp"

namespace qx::reference {

// F8 is float8_e4m3 or float8_e5m2, `largest` its largest finite value. The plan walks data,
// scale and, when `shift` is not null, shift.
template <class T, class F8>
void fake_convert(const T* data, const T* scale, const T* shift, T* out, const BroadcastPlan& plan, float largest) {
    const size_t data_step = plan.row_moves(0), scale_step = plan.row_moves(1);
    const size_t shift_step = shift ? plan.row_moves(2) : 0;
    for_each_row(plan, [&](const size_t* offsets, size_t out_offset, size_t count) {
        for (size_t k = 0; k < count; ++k) {
            const float s = static_cast<float>(scale[offsets[1] + k * scale_step]);
            const float h = shift ? static_cast<float>(shift[offsets[2] + k * shift_step]) : 0.0f;
            float v = static_cast<float>(T(static_cast<float>(data[offsets[0] + k * data_step]) * s));
            if (shift)
                v = static_cast<float>(T(v - h));
            if (!std::isnan(v))
                v = std::clamp(v, -largest, largest);
            v = static_cast<float>(F8(v));
            if (shift)
                v = static_cast<float>(T(v + h));
            out[out_offset + k] = T(v / s);
        }
    });
}

}  // namespace qx::reference
