#pragma once
// 8-bit unsigned exponent-only scale: code c stands for 2^(c - 127) (0x00 is 2^-127, 0xfe is
// 2^127) and 0xff is NaN. There is no zero, no sign and no infinity.
//
// From float or double: a positive value m * 2^e (1 <= m < 2) becomes 2^e when m < 1.5 and
// 2^(e+1) otherwise (ties away from zero). Positive values below 2^-127 become 0x00 (2^-127);
// values that round beyond 2^127, zero, negatives, +-inf and NaN become NaN (0xff).

#include <cstdint>

namespace qx {

class float8_e8m0 {
public:
    constexpr float8_e8m0() = default;
    float8_e8m0(float value);

    static float8_e8m0 from_double(double value);
    static constexpr float8_e8m0 from_bits(uint8_t bits) {
        float8_e8m0 result;
        result.m_bits = bits;
        return result;
    }
    constexpr uint8_t to_bits() const { return m_bits; }

    operator float() const;

private:
    uint8_t m_bits{0};
};

}  // namespace qx
