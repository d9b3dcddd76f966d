#pragma once
// IEEE 754 half precision: 1 sign, 5 exponent (bias 15) and 10 mantissa bits.
//
// From float or double: round to nearest, ties to even, with subnormals. A value that rounds
// beyond the largest finite number (65504) becomes +-inf; NaN becomes the quiet NaN 0x7e00
// carrying the input's sign. To float: exact.

#include <cstdint>
#include <limits>

namespace qx {

class float16 {
public:
    constexpr float16() = default;
    float16(float value);

    static float16 from_double(double value);
    static constexpr float16 from_bits(uint16_t bits) {
        float16 result;
        result.m_bits = bits;
        return result;
    }
    constexpr uint16_t to_bits() const { return m_bits; }

    operator float() const;

private:
    uint16_t m_bits{0};
};

}  // namespace qx

template <>
class std::numeric_limits<qx::float16> {
public:
    static constexpr bool is_specialized = true;
    static constexpr bool is_signed = true;
    static constexpr bool is_integer = false;
    static constexpr bool is_exact = false;
    static constexpr bool has_infinity = true;
    static constexpr bool has_quiet_NaN = true;
    static constexpr int digits = 11;
    static constexpr qx::float16 min() { return qx::float16::from_bits(0x0400); }
    static constexpr qx::float16 max() { return qx::float16::from_bits(0x7bff); }
    static constexpr qx::float16 lowest() { return qx::float16::from_bits(0xfbff); }
    static constexpr qx::float16 epsilon() { return qx::float16::from_bits(0x1400); }
    static constexpr qx::float16 denorm_min() { return qx::float16::from_bits(0x0001); }
    static constexpr qx::float16 infinity() { return qx::float16::from_bits(0x7c00); }
    static constexpr qx::float16 quiet_NaN() { return qx::float16::from_bits(0x7e00); }
};
