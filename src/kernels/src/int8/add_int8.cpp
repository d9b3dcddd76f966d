#include "quorvix/kernels/add_int8.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "add_int8_loops.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/cpu_features.hpp"
#include "round_int8.hpp"

namespace qx::kernels::int8 {

namespace {

template <class T>
inline void add_range(const uint8_t* a, const uint8_t* b, size_t begin, size_t end, const AddRequantize& q, T* y) {
    const float low = q.y_signed ? -128.0f : 0.0f, high = q.y_signed ? 127.0f : 255.0f;
    // Locals: a store through a byte pointer may alias q, which would keep the loop scalar.
    const float a_zero = q.a.zero, a_scale = q.a.scale, b_zero = q.b.zero, b_scale = q.b.scale;
    const float y_scale = q.y_scale, y_zero = q.y_zero;
    const float floor = q.relu ? 0.0f : -std::numeric_limits<float>::infinity();
    // Beyond these every result saturates; within them the rounding trick holds. Bounds that
    // depend on the zero point (not constants) keep the compiler from turning them into branches.
    const float lowest = low - y_zero - 1.0f, highest = high - y_zero + 1.0f;
    for (size_t i = begin; i < end; ++i) {
        const float sum = std::max((float(a[i]) - a_zero) * a_scale + (float(b[i]) - b_zero) * b_scale, floor);
        // min and max rather than std::clamp, and through int32: either would keep the loop scalar.
        const float scaled = std::min(std::max(sum / y_scale, lowest), highest);
        y[i] = static_cast<T>(static_cast<int32_t>(std::min(std::max(round_half_even(scaled) + y_zero, low), high)));
    }
}

// The sum in the f32 chain's arithmetic, or the product.
QX_INT8_LOOP void to_u8(const uint8_t* a, const uint8_t* b, size_t begin, size_t end, const AddRequantize& q,
                        uint8_t* y) {
    if (q.product)
        product_range(a, b, begin, end, q, y);
    else
        add_range(a, b, begin, end, q, y);
}

QX_INT8_LOOP void to_s8(const uint8_t* a, const uint8_t* b, size_t begin, size_t end, const AddRequantize& q,
                        int8_t* y) {
    if (q.product)
        product_range(reinterpret_cast<const int8_t*>(a), reinterpret_cast<const int8_t*>(b), begin, end, q, y);
    else
        add_range(a, b, begin, end, q, y);
}

// The fused form's constants of q.
Ratios ratios_of(const AddRequantize& q) {
    const float a = q.a.scale / q.y_scale, b = q.b.scale / q.y_scale;
    return {a, b, q.y_zero - std::fma(a, q.a.zero, b * q.b.zero)};
}

// Without FMA the library's fused multiply-add: exact, one element at a time.
void ratio_baseline(const uint8_t* a, const uint8_t* b, size_t begin, size_t end, const Ratios& r, uint8_t* y) {
    ratio_range(a, b, begin, end, r, y);
}

// Whether `q` adds in the fused form (see the header).
bool adds_by_ratios(const AddRequantize& q) {
    return !q.product && !q.y_signed && (!q.relu || q.y_zero == 0.0f);
}

}  // namespace

void add_requantize(const uint8_t* a, const uint8_t* b, size_t count, const AddRequantize& q, void* y) {
#if defined(__x86_64__)
    if (q.product && has_avx2_fma()) {
        parallel_for(count, grain_for(8), [&](size_t begin, size_t end) {
            if (q.y_signed)
                avx2::product(reinterpret_cast<const int8_t*>(a), reinterpret_cast<const int8_t*>(b), begin, end, q,
                              static_cast<int8_t*>(y));
            else
                avx2::product(a, b, begin, end, q, static_cast<uint8_t*>(y));
        });
        return;
    }
#endif
    if (adds_by_ratios(q)) {
        const Ratios r = ratios_of(q);
#if defined(__x86_64__)
        const auto run = has_avx2_fma() ? avx2::ratio : ratio_baseline;
#else
        const auto run = ratio_baseline;
#endif
        parallel_for(count, grain_for(8), [&](size_t begin, size_t end) {
            run(a, b, begin, end, r, static_cast<uint8_t*>(y));
        });
        return;
    }
    parallel_for(count, grain_for(8), [&](size_t begin, size_t end) {
        if (q.y_signed)
            to_s8(a, b, begin, end, q, static_cast<int8_t*>(y));
        else
            to_u8(a, b, begin, end, q, static_cast<uint8_t*>(y));
    });
}

}  // namespace qx::kernels::int8
