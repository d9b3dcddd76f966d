#include "quorvix/kernels/add_int8.hpp"

#include <algorithm>

#include "quorvix/base/parallel.hpp"
#include "round_int8.hpp"

namespace qx::kernels::int8 {

namespace {

template <class T>
inline void add_range(const uint8_t* a, const uint8_t* b, size_t begin, size_t end, const AddRequantize& q, T* y) {
    const float low = q.y_signed ? -128.0f : 0.0f, high = q.y_signed ? 127.0f : 255.0f;
    // Beyond these every result saturates; within them the rounding trick holds.
    const float bound = 1e6f;
    for (size_t i = begin; i < end; ++i) {
        float sum = (float(a[i]) - q.a.zero) * q.a.scale + (float(b[i]) - q.b.zero) * q.b.scale;
        if (q.relu)
            sum = std::max(sum, 0.0f);
        const float scaled = std::clamp(sum / q.y_scale, -bound, bound);
        y[i] = static_cast<T>(std::clamp(round_half_even(scaled) + q.y_zero, low, high));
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
