#pragma once
// FakeConvert kernel: each value scaled, shifted, rounded to an 8-bit float and back, unshifted
// and unscaled. Every step rounds to the data's type T, as the same steps written as separate
// operations in T would; values beyond the 8-bit type's largest finite magnitude saturate to it.

#include <algorithm>
#include <array>
#include <cmath>

#include "broadcast_walk.hpp"

namespace qx::reference {

// F8 is float8_e4m3 or float8_e5m2; `largest` its largest finite value. `shift` may be null.
template <class T, class F8>
void fake_convert(const T* data, const T* scale, const T* shift, T* out, const Shape& data_shape,
                  const Shape& scale_shape, const Shape& shift_shape, float largest) {
    const std::array<Shape, 2> inputs{scale_shape, shift ? shift_shape : Shape{}};
    for_each_broadcast(data_shape, inputs, [&](size_t i, const std::array<size_t, 2>& at) {
        const float s = static_cast<float>(scale[at[0]]);
        const float h = shift ? static_cast<float>(shift[at[1]]) : 0.0f;
        float v = static_cast<float>(T(static_cast<float>(data[i]) * s));
        if (shift)
            v = static_cast<float>(T(v - h));
        if (!std::isnan(v))
            v = std::clamp(v, -largest, largest);
        v = static_cast<float>(F8(v));
        if (shift)
            v = static_cast<float>(T(v + h));
        out[i] = T(v / s);
    });
}

}  // namespace qx::reference
