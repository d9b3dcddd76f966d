#pragma once
// Copies and fills of a few floats (a row of a small image, a block's rows of A), which a call
// to memmove or memset would cost more than the move itself: pieces of four floats of constant
// size that the compiler turns into vector moves, then at most three single ones.

#include <cstddef>
#include <cstring>

namespace qx::kernels {

inline void copy_short(const float* src, size_t count, float* dst) {
    size_t i = 0;
    for (; i + 4 <= count; i += 4)
        std::memcpy(dst + i, src + i, 4 * sizeof(float));
    if (i < count)
        dst[i] = src[i];
    if (i + 1 < count)
        dst[i + 1] = src[i + 1];
    if (i + 2 < count)
        dst[i + 2] = src[i + 2];
}

inline void fill_short(float* dst, size_t count, float value) {
    const float four[4] = {value, value, value, value};
    size_t i = 0;
    for (; i + 4 <= count; i += 4)
        std::memcpy(dst + i, four, 4 * sizeof(float));
    if (i < count)
        dst[i] = value;
    if (i + 1 < count)
        dst[i + 1] = value;
    if (i + 2 < count)
        dst[i + 2] = value;
}

}  // namespace qx::kernels
