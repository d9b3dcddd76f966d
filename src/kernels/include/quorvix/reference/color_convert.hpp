#pragma once
// YUV (BT.601, limited range) to RGB or BGR for the NV12 and I420 conversions.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <type_traits>

namespace qx::reference {

// One plane of an image batch: element (n, row, column) of the plane is
// data[n * batch_stride + row * row_stride + column * step].
template <class T>
struct PlaneView {
    const T* data;
    size_t batch_stride;
    size_t row_stride;
    size_t step;
    T at(size_t n, size_t row, size_t column) const { return data[n * batch_stride + row * row_stride + column * step]; }
};

// out [batch, height, width, 3]; u and v are read at half resolution.
template <class T>
void yuv_to_rgb(PlaneView<T> y, PlaneView<T> u, PlaneView<T> v, T* out, size_t batch, size_t height, size_t width,
                bool bgr) {
    const auto store = [](float value) {
        value = std::clamp(value, 0.0f, 255.0f);
        if constexpr (std::is_integral_v<T>)
            return static_cast<T>(std::nearbyint(value));
        else
            return static_cast<T>(value);
    };
    for (size_t n = 0; n < batch; ++n)
        for (size_t h = 0; h < height; ++h)
            for (size_t w = 0; w < width; ++w, out += 3) {
                const float c = static_cast<float>(y.at(n, h, w)) - 16.0f;
                const float d = static_cast<float>(u.at(n, h / 2, w / 2)) - 128.0f;
                const float e = static_cast<float>(v.at(n, h / 2, w / 2)) - 128.0f;
                const T r = store(1.164f * c + 1.596f * e);
                const T g = store(1.164f * c - 0.391f * d - 0.813f * e);
                const T b = store(1.164f * c + 2.018f * d);
                out[0] = bgr ? b : r;
                out[1] = g;
                out[2] = bgr ? r : b;
            }
}

}  // namespace qx::reference
