#pragma once
// What the f32 convolution's units (convolution.cpp, conv_direct.cpp) both read data rows with:
// strided copies of a row's columns, and the span of a row's outputs whose inputs lie inside the
// data.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "conv_direct.hpp"
#include "quorvix/kernels/cpu_features.hpp"

namespace qx::kernels {

// dst[i] = src[2 * i] for i < count: the columns of a window at stride 2, a vector at a time
// where the processor has one (conv_direct.hpp).
template <class T>
void copy_every_second(const T* src, size_t count, T* dst) {
    if constexpr (std::is_same_v<T, float>) {
        if (has_avx512())
            return direct::every_second_avx512(src, count, dst);
        if (has_avx2_fma())
            return direct::every_second_avx2(src, count, dst);
    }
    for (size_t i = 0; i < count; ++i)
        dst[i] = src[2 * i];
}

// dst[i] = src[i * stride] for i < count: the columns of a window at any stride.
template <class T>
void copy_strided(const T* src, size_t count, size_t stride, T* dst) {
    if (stride == 2)
        return copy_every_second(src, count, dst);
    for (size_t i = 0; i < count; ++i)
        dst[i] = src[i * stride];
}

inline size_t ceil_div(size_t a, size_t b) {
    return (a + b - 1) / b;
}

// The output positions [lo, hi) of a row, within [first, last), whose input position
// o * stride + offset lies inside [0, length).
struct Span {
    size_t lo, hi;
};

inline Span inside(size_t first, size_t last, size_t stride, int64_t offset, size_t length) {
    const auto s = static_cast<int64_t>(stride);
    // Smallest o with o * s + offset >= 0, and one past the largest with o * s + offset < length.
    const int64_t lo = offset >= 0 ? 0 : (-offset + s - 1) / s;
    const int64_t top = static_cast<int64_t>(length) - 1 - offset;
    const int64_t hi = top < 0 ? 0 : top / s + 1;
    const auto clamp = [&](int64_t v) {
        return static_cast<size_t>(std::clamp<int64_t>(v, static_cast<int64_t>(first), static_cast<int64_t>(last)));
    };
    const size_t l = clamp(lo);
    return {l, std::max(l, clamp(hi))};
}

}  // namespace qx::kernels
