#pragma once
// 8-bit float laid out like IEEE 754: 1 sign, 5 exponent (bias 15) and 2 mantissa bits, with
// subnormals, +-inf (0x7c, 0xfc) and NaNs; the largest finite value is 57344.
//
// From float or double: round to nearest, ties to even. A value that rounds beyond 57344
// becomes +-inf; NaN becomes the quiet NaN 0x7e carrying the input's sign. To float: exact.

#include <cstdint>

namespace qx {

class float8_e5m2 {
public:
    constexpr float8_e5m2() = default;
    float8_e5m2(float value);

    static float8_e5m2 from_double(double value);
    static constexpr float8_e5m2 from_bits(uint8_t bits) {
        float8_e5m2 result;
        result.m_bits = bits;
        return result;
    }
    constexpr uint8_t to_bits() const { return m_bits; }

    operator float() const;

private:
    uint8_t m_bits{0};
};

}  // namespace qx
