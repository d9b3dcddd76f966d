#pragma once
// Copies and fills of a few floats (a row of a small image, a block's rows of A), which a call
// to memmove or memset would cost more than the move itself: pieces of four floats of constant
// size that the compiler turns into vector moves, then at most three single ones. Bytes (a window
// row of a few channels) move in pieces of constant size too, the last overlapping the one before.

#include <array>
#include <cstddef>
#include <cstdint>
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

inline void copy_short(const uint8_t* src, size_t count, uint8_t* dst) {
    const auto pieces = [&](auto piece) {
        constexpr size_t size = sizeof(piece);
        for (size_t i = 0; i + size < count; i += size)
            std::memcpy(dst + i, src + i, size);
        std::memcpy(dst + count - size, src + count - size, size);
    };
    if (count > 64)
        std::memcpy(dst, src, count);
    else if (count >= 16)
        pieces(std::array<uint8_t, 16>{});
    else if (count >= 8)
        pieces(uint64_t{});
    else if (count >= 4)
        pieces(uint32_t{});
    else
        for (size_t i = 0; i < count; ++i)
            dst[i] = src[i];
}

}  // namespace qx::kernels
