#pragma once
// 8-bit float, "fn" variant: 1 sign, 4 exponent (bias 7) and 3 mantissa bits, subnormals,
// no infinities; the largest finite value is 448 and the only NaN codes are 0x7f and 0xff.
//
// From float or double: round to nearest, ties to even. A value that rounds beyond 448, and
// +-inf, become NaN (0x7f or 0xff after the sign); NaN keeps its sign. To float: exact.

#include <cstdint>

namespace qx {

class float8_e4m3 {
public:
    constexpr float8_e4m3() = default;
    float8_e4m3(float value);

    static float8_e4m3 from_double(double value);
    static constexpr float8_e4m3 from_bits(uint8_t bits) {
        float8_e4m3 result;
        result.m_bits = bits;
        return result;
    }
    constexpr uint8_t to_bits() const { return m_bits; }

    operator float() const;

private:
    uint8_t m_bits{0};
};

}  // namespace qx
