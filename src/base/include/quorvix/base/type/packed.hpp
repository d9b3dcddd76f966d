#pragma once
// Bit order of the packed sub-byte element types (u1, u2, u3, u4, u6, i4, nf4, f4e2m1), one rule
// for the whole toolkit: a buffer is a little-endian stream of bits (bit k of the stream is bit
// k % 8 of byte k / 8), and element i of bit width w occupies stream bits [w*i, w*i + w), its
// least significant bit first. So a byte holds u4/i4/nf4/f4e2m1 element 0 in bits 0-3 and
// element 1 in bits 4-7, u2 element 0 in bits 0-1, u1 element 0 in bit 0; u3 and u6 elements
// may straddle two bytes. count elements take ceil(w * count / 8) bytes (element::byte_size);
// unused high bits of the last byte are zero when the toolkit writes them.
// i4 codes are two's complement nibbles.

#include <cstddef>
#include <cstdint>

namespace qx {
namespace element {

// The w-bit code of element `index` (w in 1..8).
inline uint8_t read_packed(const void* data, size_t bitwidth, size_t index) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    const size_t bit = bitwidth * index;
    const size_t shift = bit % 8;
    unsigned word = bytes[bit / 8];
    if (shift + bitwidth > 8)
        word |= unsigned(bytes[bit / 8 + 1]) << 8;
    return static_cast<uint8_t>((word >> shift) & ((1u << bitwidth) - 1));
}

// Stores the low w bits of `code` as element `index`, leaving the neighbours untouched.
inline void write_packed(void* data, size_t bitwidth, size_t index, uint8_t code) {
    auto* bytes = static_cast<uint8_t*>(data);
    const size_t bit = bitwidth * index;
    const size_t shift = bit % 8;
    const unsigned mask = ((1u << bitwidth) - 1) << shift;
    const unsigned value = (unsigned(code) << shift) & mask;
    bytes[bit / 8] = static_cast<uint8_t>((bytes[bit / 8] & ~mask) | value);
    if (shift + bitwidth > 8) {
        uint8_t& next = bytes[bit / 8 + 1];
        next = static_cast<uint8_t>((next & ~(mask >> 8)) | (value >> 8));
    }
}

// An i4 code as its signed value.
inline int8_t i4_value(uint8_t code) {
    return static_cast<int8_t>(static_cast<int8_t>(code << 4) >> 4);
}

}  // namespace element
}  // namespace qx
