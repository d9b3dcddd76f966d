#pragma once
// bfloat16: the upper half of an IEEE single, 1 sign, 8 exponent (bias 127) and 7 mantissa bits.
//
// From float or double: round to nearest, ties to even, with subnormals. A value that rounds
// beyond the largest finite number (about 3.39e38) becomes +-inf; NaN becomes the quiet NaN
// 0x7fc0 carrying the input's sign. To float: exact.

#include <cstdint>
#include <limits>

namespace qx {

class bfloat16 {
public:
    constexpr bfloat16() = default;
    bfloat16(float value);

    static bfloat16 from_double(double value);
    static constexpr bfloat16 from_bits(uint16_t bits) {
        bfloat16 result;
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
class std::numeric_limits<qx::bfloat16> {
public:
    static constexpr bool is_specialized = true;
    static constexpr bool is_signed = true;
    static constexpr bool is_integer = false;
    static constexpr bool is_exact = false;
    static constexpr bool has_infinity = true;
    static constexpr bool has_quiet_NaN = true;
    static constexpr int digits = 8;
    static constexpr qx::bfloat16 min() { return qx::bfloat16::from_bits(0x0080); }
    static constexpr qx::bfloat16 max() { return qx::bfloat16::from_bits(0x7f7f); }
    static constexpr qx::bfloat16 lowest() { return qx::bfloat16::from_bits(0xff7f); }
    static constexpr qx::bfloat16 epsilon() { return qx::bfloat16::from_bits(0x3c00); }
    static constexpr qx::bfloat16 denorm_min() { return qx::bfloat16::from_bits(0x0001); }
    static constexpr qx::bfloat16 infinity() { return qx::bfloat16::from_bits(0x7f80); }
    static constexpr qx::bfloat16 quiet_NaN() { return qx::bfloat16::from_bits(0x7fc0); }
};
