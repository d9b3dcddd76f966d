#pragma once
// The element loops of the int8 sum and product that add_int8.cpp and its AVX2 unit
// (add_int8_avx2.cpp) share: the vector loops finish their last elements with these.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "quorvix/kernels/add_int8.hpp"
#include "round_int8.hpp"

namespace qx::kernels::int8 {

// The fused product's one ratio of scales.
inline float product_ratio(const AddRequantize& q) {
    return q.a.scale * q.b.scale / q.y_scale;
}

// The fused product (see the header), bounded as add_int8.cpp's sum is (the bound first: a NaN
// takes it); a product beyond them saturates either way.
template <class T>
inline void product_range(const T* a, const T* b, size_t begin, size_t end, const AddRequantize& q, T* y) {
    const float low = std::numeric_limits<T>::min(), high = std::numeric_limits<T>::max();
    const float a_zero = q.a.zero, b_zero = q.b.zero, y_zero = q.y_zero, ratio = product_ratio(q);
    const float lowest = low - y_zero - 1.0f, highest = high - y_zero + 1.0f;
    for (size_t i = begin; i < end; ++i) {
        const float scaled = (float(a[i]) - a_zero) * (float(b[i]) - b_zero) * ratio;
        const float value = round_half_even(std::min(highest, std::max(lowest, scaled)) + y_zero);
        y[i] = static_cast<T>(static_cast<int32_t>(std::min(std::max(value, low), high)));
    }
}

// The fused form's constants: each input's scale in units of the result's, and the zero points
// folded into one term.
struct Ratios {
    float a, b, constant;
};

// Two fused multiply-adds, b's first, then saturation and rounding half to even (saturating first
// keeps the rounding trick in range and changes no result: the bounds are whole numbers).
inline void ratio_range(const uint8_t* a, const uint8_t* b, size_t begin, size_t end, const Ratios& r, uint8_t* y) {
    // Locals: a store through a byte pointer may alias r, which would keep the loop scalar.
    const float ra = r.a, rb = r.b, constant = r.constant;
    for (size_t i = begin; i < end; ++i) {
        const float value = std::fma(float(a[i]), ra, std::fma(float(b[i]), rb, constant));
        // The bound first: a NaN takes it.
        y[i] = static_cast<uint8_t>(static_cast<int32_t>(round_half_even(std::min(std::max(0.0f, value), 255.0f))));
    }
}

// The sum of the fused form and the product eight at a time, each callable only where the
// processor has AVX2 and FMA.
namespace avx2 {
void ratio(const uint8_t* a, const uint8_t* b, size_t begin, size_t end, const Ratios& r, uint8_t* y);
void product(const uint8_t* a, const uint8_t* b, size_t begin, size_t end, const AddRequantize& q, uint8_t* y);
void product(const int8_t* a, const int8_t* b, size_t begin, size_t end, const AddRequantize& q, int8_t* y);
}  // namespace avx2

}  // namespace qx::kernels::int8
