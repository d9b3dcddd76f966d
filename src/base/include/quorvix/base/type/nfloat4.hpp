#pragma once
// 4-bit normal float (nf4): the code (0..15, low 4 bits) indexes the standard table of 16
// levels of the normal distribution in [-1, 1], with code 7 being 0. Packed in pairs as
// docs/element-types.md describes.
//
// From float or double: the nearest level; a value exactly halfway between two levels takes
// the lower code; values beyond +-1 and +-inf saturate to the end levels; NaN becomes code 7 (0).
// To float: the level, a float.

#include <cstdint>

namespace qx {

class nfloat4 {
public:
    constexpr nfloat4() = default;
    nfloat4(float value);

    static nfloat4 from_double(double value);
    static constexpr nfloat4 from_bits(uint8_t bits) {
        nfloat4 result;
        result.m_bits = static_cast<uint8_t>(bits & 0x0f);
        return result;
    }
    constexpr uint8_t to_bits() const { return m_bits; }

    operator float() const;

private:
    uint8_t m_bits{0};
};

}  // namespace qx
