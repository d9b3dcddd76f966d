// Conversions of the narrow float formats. Every encoder works on the bits of a double, so
// float and double inputs are rounded once, straight to the target.

#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "quorvix/base/type/bfloat16.hpp"
#include "quorvix/base/type/float16.hpp"
#include "quorvix/base/type/float4_e2m1.hpp"
#include "quorvix/base/type/float8_e4m3.hpp"
#include "quorvix/base/type/float8_e5m2.hpp"
#include "quorvix/base/type/float8_e8m0.hpp"
#include "quorvix/base/type/nfloat4.hpp"

namespace qx {
namespace {

constexpr uint64_t kDoubleSign = 1ull << 63;
constexpr uint64_t kDoubleInf = 0x7ffull << 52;
constexpr uint64_t kDoubleFrac = (1ull << 52) - 1;
constexpr uint32_t kOverflow = std::numeric_limits<uint32_t>::max();

// A binary float format with subnormals: E exponent bits, M mantissa bits, exponent bias.
// `max_code` is the largest finite magnitude code; the format decides what lies beyond.
struct Format {
    int exp_bits;
    int man_bits;
    int bias;
    uint32_t sign_bit;
    uint32_t max_code;
    uint32_t overflow_code;  // magnitude code for values past max_code (before the sign)
    uint32_t nan_code;       // magnitude code for NaN (before the sign)
    bool nan_signed;         // whether a NaN keeps the input's sign
};

constexpr Format kF16{5, 10, 15, 0x8000, 0x7bff, 0x7c00, 0x7e00, true};
constexpr Format kBF16{8, 7, 127, 0x8000, 0x7f7f, 0x7f80, 0x7fc0, true};
constexpr Format kE4M3{4, 3, 7, 0x80, 0x7e, 0x7f, 0x7f, true};
constexpr Format kE5M2{5, 2, 15, 0x80, 0x7b, 0x7c, 0x7e, true};
constexpr Format kE2M1{2, 1, 1, 0x8, 0x7, 0x7, 0x0, false};

// The magnitude code of a finite, non-negative double given by its bits, rounded to nearest
// even; kOverflow when the exponent is beyond the format. Codes above max_code may result
// (rounding up into the next binade) and are the caller's to handle.
uint32_t round_magnitude(const Format& f, uint64_t abs_bits) {
    const int biased = static_cast<int>(abs_bits >> 52);
    if (biased == 0)
        return 0;  // zero or a double subnormal: far below every target's smallest step
    const int e = biased - 1023;
    const int emin = 1 - f.bias;
    if (e - emin >= (1 << f.exp_bits))
        return kOverflow;
    const uint64_t mant = (abs_bits & kDoubleFrac) | (1ull << 52);
    const int shift = 52 - f.man_bits + (e < emin ? emin - e : 0);
    if (shift > 60)
        return 0;  // below half of the smallest subnormal
    uint64_t q = mant >> shift;
    const uint64_t rem = mant & ((1ull << shift) - 1);
    const uint64_t half = 1ull << (shift - 1);
    if (rem > half || (rem == half && (q & 1)))
        ++q;
    if (e < emin)
        return static_cast<uint32_t>(q);  // subnormal; q == 2^M is the smallest normal
    // q carries the implicit bit, which adds one to the exponent field.
    return static_cast<uint32_t>((uint64_t(e - emin) << f.man_bits) + q);
}

uint32_t encode(const Format& f, double value) {
    const auto bits = std::bit_cast<uint64_t>(value);
    const uint32_t sign = (bits & kDoubleSign) ? f.sign_bit : 0;
    const uint64_t abs_bits = bits & ~kDoubleSign;
    if (abs_bits > kDoubleInf)
        return f.nan_code | (f.nan_signed ? sign : 0);
    const uint32_t code = abs_bits == kDoubleInf ? kOverflow : round_magnitude(f, abs_bits);
    return (code > f.max_code ? f.overflow_code : code) | sign;
}

// The value of a code that is neither infinite nor NaN.
double decode_finite(const Format& f, uint32_t code) {
    const uint32_t magnitude = code & (f.sign_bit - 1);
    const int exp_field = static_cast<int>(magnitude >> f.man_bits);
    const uint32_t frac = magnitude & ((1u << f.man_bits) - 1);
    const double value = exp_field == 0
                             ? std::ldexp(frac, 1 - f.bias - f.man_bits)
                             : std::ldexp((1u << f.man_bits) + frac, exp_field - f.bias - f.man_bits);
    return (code & f.sign_bit) ? -value : value;
}

template <size_t N>
std::array<float, N> decode_table(const Format& f, bool ieee_specials) {
    std::array<float, N> table{};
    const uint32_t exp_mask = ((1u << f.exp_bits) - 1) << f.man_bits;
    for (uint32_t code = 0; code < N; ++code) {
        const uint32_t magnitude = code & (f.sign_bit - 1);
        const bool sign = (code & f.sign_bit) != 0;
        if (ieee_specials && (magnitude & exp_mask) == exp_mask) {
            const bool inf = magnitude == (magnitude & exp_mask);
            const float special = inf ? std::numeric_limits<float>::infinity()
                                      : std::numeric_limits<float>::quiet_NaN();
            table[code] = sign ? -special : special;
        } else if (!ieee_specials && magnitude > f.max_code) {
            table[code] = sign ? -std::numeric_limits<float>::quiet_NaN()
                               : std::numeric_limits<float>::quiet_NaN();
        } else {
            table[code] = static_cast<float>(decode_finite(f, code));
        }
    }
    return table;
}

// The standard nf4 levels, quantiles of the normal distribution scaled to [-1, 1].
constexpr std::array<float, 16> kNf4Levels{
    -1.0f,
    -0.6961928009986877f,
    -0.5250730514526367f,
    -0.39491748809814453f,
    -0.28444138169288635f,
    -0.18477343022823334f,
    -0.09105003625154495f,
    0.0f,
    0.07958029955625534f,
    0.16093020141124725f,
    0.24611230194568634f,
    0.33791524171829224f,
    0.44070982933044434f,
    0.5626170039176941f,
    0.7229568362236023f,
    1.0f,
};

uint8_t encode_nf4(double value) {
    if (std::isnan(value))
        return 7;
    uint8_t code = 0;
    // The midpoint of two float levels is exact in double; at the midpoint the lower code wins.
    while (code < 15 && value > (double(kNf4Levels[code]) + double(kNf4Levels[code + 1])) / 2)
        ++code;
    return code;
}

uint8_t encode_e8m0(double value) {
    if (!(value > 0) || std::isinf(value))
        return 0xff;
    const auto bits = std::bit_cast<uint64_t>(value);
    int e = static_cast<int>(bits >> 52) - 1023;
    if (e < -127)
        return 0x00;
    if ((bits & kDoubleFrac) >= (1ull << 51))
        ++e;  // mantissa >= 1.5
    return e > 127 ? 0xff : static_cast<uint8_t>(e + 127);
}

float decode_f16(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000) << 16;
    const uint32_t exp = (h >> 10) & 0x1f;
    const uint32_t man = h & 0x3ff;
    if (exp == 0x1f)
        return std::bit_cast<float>(sign | 0x7f800000u | (man << 13));
    if (exp == 0) {
        const float value = std::ldexp(static_cast<float>(man), -24);
        return sign ? -value : value;
    }
    return std::bit_cast<float>(sign | ((exp + 112) << 23) | (man << 13));
}

const std::array<float, 256>& e4m3_table() {
    static const auto table = decode_table<256>(kE4M3, false);
    return table;
}

const std::array<float, 256>& e5m2_table() {
    static const auto table = decode_table<256>(kE5M2, true);
    return table;
}

const std::array<float, 16>& e2m1_table() {
    static const auto table = decode_table<16>(kE2M1, false);
    return table;
}

}  // namespace

float16::float16(float value) : float16(from_double(value)) {}
float16 float16::from_double(double value) {
    return from_bits(static_cast<uint16_t>(encode(kF16, value)));
}
float16::operator float() const {
    return decode_f16(m_bits);
}

bfloat16::bfloat16(float value) : bfloat16(from_double(value)) {}
bfloat16 bfloat16::from_double(double value) {
    return from_bits(static_cast<uint16_t>(encode(kBF16, value)));
}
bfloat16::operator float() const {
    return std::bit_cast<float>(uint32_t(m_bits) << 16);
}

float8_e4m3::float8_e4m3(float value) : float8_e4m3(from_double(value)) {}
float8_e4m3 float8_e4m3::from_double(double value) {
    return from_bits(static_cast<uint8_t>(encode(kE4M3, value)));
}
float8_e4m3::operator float() const {
    return e4m3_table()[m_bits];
}

float8_e5m2::float8_e5m2(float value) : float8_e5m2(from_double(value)) {}
float8_e5m2 float8_e5m2::from_double(double value) {
    return from_bits(static_cast<uint8_t>(encode(kE5M2, value)));
}
float8_e5m2::operator float() const {
    return e5m2_table()[m_bits];
}

float8_e8m0::float8_e8m0(float value) : float8_e8m0(from_double(value)) {}
float8_e8m0 float8_e8m0::from_double(double value) {
    return from_bits(encode_e8m0(value));
}
float8_e8m0::operator float() const {
    if (m_bits == 0xff)
        return std::numeric_limits<float>::quiet_NaN();
    return std::ldexp(1.0f, int(m_bits) - 127);
}

float4_e2m1::float4_e2m1(float value) : float4_e2m1(from_double(value)) {}
float4_e2m1 float4_e2m1::from_double(double value) {
    return from_bits(static_cast<uint8_t>(encode(kE2M1, value)));
}
float4_e2m1::operator float() const {
    return e2m1_table()[m_bits];
}

nfloat4::nfloat4(float value) : nfloat4(from_double(value)) {}
nfloat4 nfloat4::from_double(double value) {
    return from_bits(encode_nf4(value));
}
nfloat4::operator float() const {
    return kNf4Levels[m_bits];
}

}  // namespace qx
