#pragma once
// 4-bit float: 1 sign, 2 exponent (bias 1) and 1 mantissa bit, the values
// 0, 0.5, 1, 1.5, 2, 3, 4, 6 and their negatives; no infinities and no NaN. The code sits in
// the low 4 bits (bit 3 is the sign); packed in pairs as docs/element-types.md describes.
//
// From float or double: round to nearest, ties to even; values beyond +-6 and +-inf saturate
// to +-6; NaN becomes +0. To float: exact.

#include <cstdint>

namespace qx {

class float4_e2m1 {
public:
    constexpr float4_e2m1() = default;
    float4_e2m1(float value);

    static float4_e2m1 from_double(double value);
    static constexpr float4_e2m1 from_bits(uint8_t bits) {
        float4_e2m1 result;
        result.m_bits = static_cast<uint8_t>(bits & 0x0f);
        return result;
    }
    constexpr uint8_t to_bits() const { return m_bits; }

    operator float() const;

private:
    uint8_t m_bits{0};
};

}  // namespace qx
