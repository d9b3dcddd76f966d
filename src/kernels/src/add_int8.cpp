#include "quorvix/kernels/add_int8.hpp"

#include <algorithm>
#include <limits>

#include "quorvix/base/parallel.hpp"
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

QX_INT8_LOOP void add_u8(const uint8_t* a, const uint8_t* b, size_t begin, size_t end, const AddRequantize& q,
                         uint8_t* y) {
    add_range(a, b, begin, end, q, y);
}

QX_INT8_LOOP void add_s8(const uint8_t* a, const uint8_t* b, size_t begin, size_t end, const AddRequantize& q,
                         int8_t* y) {
    add_range(a, b, begin, end, q, y);
}

}  // namespace

void add_requantize(const uint8_t* a, const uint8_t* b, size_t count, const AddRequantize& q, void* y) {
    parallel_for(count, grain_for(8), [&](size_t begin, size_t end) {
        if (q.y_signed)
            add_s8(a, b, begin, end, q, static_cast<int8_t*>(y));
        else
            add_u8(a, b, begin, end, q, static_cast<uint8_t*>(y));
    });
}

}  // namespace qx::kernels::int8
