/*
 * Checks the narrow floating-point formats and the packed sub-byte layouts against golden tables
 * and fixed cases, then tests the routines that convert arrays between element types. Each format
 * is reached through a Codec of three function pointers built from its class. One loop can
 * therefore run decode tables, encode tables, every-code round trips and a nearest-even rounding
 * sweep over the formats. The conversion tests call cast_elements and convert_elements directly.
 * They trace how integer targets truncate and saturate, how real targets round once from wide
 * sources, how booleans and packed types are read and written, and that string and dynamic are
 * refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "quorvix/base/element_convert.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/type/bfloat16.hpp"
#include "quorvix/base/type/float16.hpp"
#include "quorvix/base/type/float4_e2m1.hpp"
#include "quorvix/base/type/float8_e4m3.hpp"
#include "quorvix/base/type/float8_e5m2.hpp"
#include "quorvix/base/type/float8_e8m0.hpp"
#include "quorvix/base/type/nfloat4.hpp"
#include "quorvix/base/type/packed.hpp"

namespace {
#include "data/element_tables.inc"
}  // namespace

using namespace qx;
using element::Type;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Floats are compared by bit pattern, so +0 against -0 or a different NaN payload counts as a
// mismatch where operator== would not.
uint32_t bits_of(float x) {
    return std::bit_cast<uint32_t>(x);
}

// Encoding (from float or double) and decoding of each format through its class, in the
// column order of the golden tables.
template <class T>
uint32_t enc(float x) {
    // Encodes through the format's float constructor and reads back the stored code, widened to 32
    // bits so every format shares one signature.
    return T(x).to_bits();
}
template <class T>
uint32_t enc64(double x) {
    // Takes the double path through from_double; the kEncodeDouble rows expect a single rounding
    // from the double straight to the target.
    return T::from_double(x).to_bits();
}
template <class T>
float dec(uint32_t code) {
    // The 32-bit code is narrowed to the type that T's to_bits returns before from_bits sees it.
    return static_cast<float>(T::from_bits(static_cast<decltype(T().to_bits())>(code)));
}

// One format's entry points as plain function pointers, so a single array can hold formats whose
// classes differ.
struct Codec {
    const char* name;
    uint32_t (*encode)(float);
    uint32_t (*encode64)(double);
    float (*decode)(uint32_t);
};

// Each entry's index is also its column in codes[] of the encode tables, and check_decode is given
// entries by the same index. The order here and the table columns must change together.
const Codec kCodecs[] = {
    {"f16", enc<float16>, enc64<float16>, dec<float16>},
    {"bf16", enc<bfloat16>, enc64<bfloat16>, dec<bfloat16>},
    {"f8e4m3", enc<float8_e4m3>, enc64<float8_e4m3>, dec<float8_e4m3>},
    {"f8e5m2", enc<float8_e5m2>, enc64<float8_e5m2>, dec<float8_e5m2>},
    {"f8e8m0", enc<float8_e8m0>, enc64<float8_e8m0>, dec<float8_e8m0>},
    {"f4e2m1", enc<float4_e2m1>, enc64<float4_e2m1>, dec<float4_e2m1>},
    {"nf4", enc<nfloat4>, enc64<nfloat4>, dec<nfloat4>},
};

// N is deduced from the table array, so each golden table's own length bounds the loop.
template <size_t N>
void check_decode(const Codec& codec, const DecodeRow (&rows)[N]) {
    SCOPED_TRACE(codec.name);
    for (const auto& row : rows) {
        // row.value is the expected float's bit pattern. A NaN row only requires some NaN back,
        // since payloads may differ. Every other row must match exactly, including the sign of
        // zero.
        const float expected = std::bit_cast<float>(row.value);
        const float got = codec.decode(row.code);
        if (std::isnan(expected))
            EXPECT_TRUE(std::isnan(got)) << std::hex << row.code;
        else
            EXPECT_EQ(bits_of(got), row.value) << std::hex << row.code;
    }
}

}  // namespace

// Only the six codecs that have a decode table are paired here. nf4's codes are covered by the
// round-trip and special-value tests.
TEST(ElementNumerics, DecodeMatchesGoldenTables) {
    check_decode(kCodecs[0], kDecode_f16);
    check_decode(kCodecs[1], kDecode_bf16);
    check_decode(kCodecs[2], kDecode_f8e4m3);
    check_decode(kCodecs[3], kDecode_f8e5m2);
    check_decode(kCodecs[4], kDecode_f8e8m0);
    check_decode(kCodecs[5], kDecode_f4e2m1);
}

TEST(ElementNumerics, EncodeMatchesGoldenTables) {
    // Every float and double input row goes through every codec, and codes[col] is the code
    // expected from that codec.
    for (size_t col = 0; col < std::size(kCodecs); ++col) {
        SCOPED_TRACE(kCodecs[col].name);
        for (const auto& row : kEncodeFloat)
            EXPECT_EQ(kCodecs[col].encode(std::bit_cast<float>(row.input)), row.codes[col])
                << std::hex << "input 0x" << row.input;
        // Double inputs round once, straight to the target.
        for (const auto& row : kEncodeDouble)
            EXPECT_EQ(kCodecs[col].encode64(std::bit_cast<double>(row.input)), row.codes[col])
                << std::hex << "input 0x" << row.input;
    }
}

TEST(ElementNumerics, EveryCodeRoundTrips) {
    // Code counts per format are 2^16 for the 16-bit formats, 256 for the 8-bit ones and 16 for
    // the 4-bit ones, so each code space is walked in full.
    const struct {
        const Codec& codec;
        uint32_t codes;
    } formats[] = {{kCodecs[0], 1u << 16}, {kCodecs[1], 1u << 16}, {kCodecs[2], 256},
                   {kCodecs[3], 256},      {kCodecs[4], 256},      {kCodecs[5], 16},
                   {kCodecs[6], 16}};
    for (const auto& f : formats) {
        SCOPED_TRACE(f.codec.name);
        for (uint32_t code = 0; code < f.codes; ++code) {
            // Any non-NaN value must encode back to the exact code it came from. NaN codes only
            // have to decode to NaN again after re-encoding, because a format may map every NaN to
            // one code.
            const float value = f.codec.decode(code);
            if (std::isnan(value))
                EXPECT_TRUE(std::isnan(f.codec.decode(f.codec.encode(value)))) << code;
            else
                EXPECT_EQ(f.codec.encode(value), code) << code;
        }
    }
}

// An independent check of the 16-bit rounding over floats spread through the whole range:
// the chosen code is the nearest, and on a tie the even one.
TEST(ElementNumerics, SixteenBitRoundingPicksNearestEven) {
    for (const Codec* codec : {&kCodecs[0], &kCodecs[1]}) {
        SCOPED_TRACE(codec->name);
        // This is the largest finite value of each format; for f16, 0x7bff decodes to 65504, as
        // the limits check further down also expects. Inputs at or above it belong to the
        // special-value test, because the next code up is infinity.
        const float max = codec->decode(codec == &kCodecs[0] ? 0x7bff : 0x7f7f);
        // Walks non-negative float bit patterns in steps of 2039. For these patterns, value rises
        // with the bit pattern, so the loop can break at the first x that is not below max.
        for (uint64_t b = 0; b < (1ull << 31); b += 2039) {
            const float x = std::bit_cast<float>(static_cast<uint32_t>(b));
            if (!(x < max))
                break;
            const uint32_t code = codec->encode(x);
            const double err = std::abs(double(codec->decode(code)) - x);
            // The chosen code must be at least as close to x as both neighbouring codes, and it
            // must be even whenever it only ties with one of them.
            for (uint32_t other : {code - 1, code + 1}) {
                // For code 0, code - 1 wraps to 0xffffffff and is skipped, so only code + 1 is
                // compared.
                if (code == 0 && other > code + 1)
                    continue;
                const double other_err = std::abs(double(codec->decode(other)) - x);
                // ASSERT returns from the test at the first bad rounding instead of reporting
                // every later sample.
                ASSERT_TRUE(err < other_err || (err == other_err && code % 2 == 0))
                    << std::hex << "x bits 0x" << b << " code 0x" << code;
            }
        }
    }
}

TEST(ElementNumerics, SpecialValuesFollowTheDocumentedRules) {
    EXPECT_EQ(float16(kInf).to_bits(), 0x7c00);
    // The sign survives for NaN: 0xfe00 is a quiet NaN with the sign bit set.
    EXPECT_EQ(float16(-kNaN).to_bits(), 0xfe00);
    // The f16 maximum is 65504 and the step there is 32, so 65520 is the midpoint to 65536; the
    // tie goes to the even side, which is infinity.
    EXPECT_EQ(float16(65520.0f).to_bits(), 0x7c00);     // past the max, rounds to inf
    EXPECT_EQ(bfloat16(-kInf).to_bits(), 0xff80);
    EXPECT_EQ(bfloat16(kNaN).to_bits(), 0x7fc0);
    EXPECT_EQ(float8_e4m3(-kInf).to_bits(), 0xff);      // no infinity: NaN
    // 448 is the largest finite e4m3 value and the step there is 32, so 464 is the exact midpoint
    // to 480. One above it, 465 gives 0x7f, the positive counterpart of the NaN code 0xff above.
    EXPECT_EQ(float8_e4m3(464.0f).to_bits(), 0x7e);     // tie goes to 448 (even)
    EXPECT_EQ(float8_e4m3(465.0f).to_bits(), 0x7f);
    EXPECT_EQ(float8_e5m2(1e6f).to_bits(), 0x7c);
    // Zero and negative values have no e8m0 scale, so both give 0xff, which decodes to NaN as
    // checked below.
    EXPECT_EQ(float8_e8m0(0.0f).to_bits(), 0xff);
    EXPECT_EQ(float8_e8m0(-2.0f).to_bits(), 0xff);
    EXPECT_EQ(float8_e8m0(1e-42f).to_bits(), 0x00);     // below 2^-127: the smallest scale
    // 3 lies halfway between 2^1 and 2^2. Rounding away from zero gives 4, stored as 2 + 127 =
    // 0x81; the bias of 127 is the one implied by from_bits(0) decoding to 2^-127.
    EXPECT_EQ(float8_e8m0(3.0f).to_bits(), 0x81);       // ties away from zero: 4
    // NaN becomes code 0 for f4e2m1, and infinities saturate to the end codes.
    EXPECT_EQ(float4_e2m1(kNaN).to_bits(), 0x0);
    EXPECT_EQ(float4_e2m1(-kInf).to_bits(), 0xf);       // saturates to -6
    EXPECT_EQ(float4_e2m1(100.0f).to_bits(), 0x7);
    // For nf4, NaN goes to code 7, which decodes to 0, and out-of-range inputs clamp to the end
    // codes 0 and 15.
    EXPECT_EQ(nfloat4(kNaN).to_bits(), 7);
    EXPECT_EQ(nfloat4(-5.0f).to_bits(), 0);
    EXPECT_EQ(nfloat4(kInf).to_bits(), 15);
    EXPECT_EQ(float(nfloat4::from_bits(7)), 0.0f);
    EXPECT_TRUE(std::isnan(float(float8_e8m0::from_bits(0xff))));
    EXPECT_EQ(float(float8_e8m0::from_bits(0)), std::ldexp(1.0f, -127));
    EXPECT_EQ(float(std::numeric_limits<float16>::max()), 65504.0f);
    // bfloat16 keeps 7 stored fraction bits, so the gap after 1 is 2^-7.
    EXPECT_EQ(float(std::numeric_limits<bfloat16>::epsilon()), 0x1p-7f);
}

TEST(ElementNumerics, PackedLayoutMatchesNumpyLittleBitOrder) {
    for (const auto& c : kPacked) {
        SCOPED_TRACE(c.width);
        const size_t n = std::size(c.values);
        // The bit count is rounded up to whole bytes; for example, width 3 with 8 values gives 24
        // bits, which is 3 bytes. buf has 12 bytes, so every case must fit in 11, leaving
        // buf[bytes] as the sentinel.
        const size_t bytes = (c.width * n + 7) / 8;
        uint8_t buf[12];
        std::memset(buf, 0xa5, sizeof buf);  // neighbours and the byte after must survive
        // Only the bytes of the run start at zero before the writes are compared with the table.
        std::memset(buf, 0, bytes);
        for (size_t i = 0; i < n; ++i)
            element::write_packed(buf, c.width, i, c.values[i]);
        EXPECT_EQ(std::memcmp(buf, c.bytes, bytes), 0);
        EXPECT_EQ(buf[bytes], 0xa5);
        for (size_t i = 0; i < n; ++i)
            EXPECT_EQ(element::read_packed(c.bytes, c.width, i), c.values[i]) << i;
        // Overwriting one element leaves the others alone.
        element::write_packed(buf, c.width, 5, static_cast<uint8_t>(~c.values[5]));
        for (size_t i = 0; i < n; ++i)
            EXPECT_EQ(element::read_packed(buf, c.width, i),
                      i == 5 ? static_cast<uint8_t>(~c.values[5] & ((1u << c.width) - 1))
                             : c.values[i]);
    }
    // i4_value reads a nibble as 4-bit two's complement: 0x8 is -8, 0xf is -1, and 0x7 stays 7.
    EXPECT_EQ(element::i4_value(0x8), -8);
    EXPECT_EQ(element::i4_value(0xf), -1);
    EXPECT_EQ(element::i4_value(0x7), 7);
}

// Float sources truncate toward zero and then clamp to the target's range, NaN becomes 0 and
// infinities become the range ends; for example, 127.5 gives 127 for int8 and -0.5 gives 0 for
// uint8.
TEST(ElementConvert, IntegerTargetsTruncateAndSaturate) {
    const std::vector<float> in{1.9f, -1.9f, 300.0f, -300.0f, kNaN, kInf, -kInf, 127.5f, -0.5f};
    EXPECT_EQ(element::cast_elements<int8_t>(in.data(), element::f32, in.size()),
              (std::vector<int8_t>{1, -1, 127, -128, 0, 127, -128, 127, 0}));
    EXPECT_EQ(element::cast_elements<uint8_t>(in.data(), element::f32, in.size()),
              (std::vector<uint8_t>{1, 0, 255, 0, 0, 255, 0, 127, 0}));
    // 0x1p63 - 1024 is the largest double below 2^63 and is exact, so it becomes INT64_MAX - 1023.
    // 2^63 itself is already out of int64 range and saturates.
    const std::vector<double> big{1e19, -1e19, 0x1p63, 0x1p63 - 1024, 0x1p64};
    EXPECT_EQ(element::cast_elements<int64_t>(big.data(), element::f64, big.size()),
              (std::vector<int64_t>{INT64_MAX, INT64_MIN, INT64_MAX, INT64_MAX - 1023,
                                    INT64_MAX}));
    EXPECT_EQ(element::cast_elements<uint64_t>(big.data(), element::f64, big.size()),
              (std::vector<uint64_t>{10000000000000000000ull, 0, 1ull << 63,
                                     (1ull << 63) - 1024, UINT64_MAX}));
    // Integer-to-integer conversion clamps as well: -1 and INT64_MIN become 0 for uint16, and
    // 70000 becomes 65535.
    const std::vector<int64_t> ints{-1, 70000, INT64_MIN, INT64_MAX};
    EXPECT_EQ(element::cast_elements<uint16_t>(ints.data(), element::i64, ints.size()),
              (std::vector<uint16_t>{0, 65535, 0, 65535}));
    EXPECT_EQ(element::cast_elements<int32_t>(ints.data(), element::i64, ints.size()),
              (std::vector<int32_t>{-1, 70000, INT32_MIN, INT32_MAX}));
    const std::vector<uint64_t> u{UINT64_MAX, 5};
    EXPECT_EQ(element::cast_elements<int64_t>(u.data(), element::u64, u.size()),
              (std::vector<int64_t>{INT64_MAX, 5}));
}

TEST(ElementConvert, RealTargetsRoundOnce) {
    // int64 -> f32 agrees with the hardware's single rounding.
    const std::vector<int64_t> ints{(1ll << 60) + (1ll << 36) + 1, -((1ll << 40) + 1), 16777217,
                                    INT64_MIN};
    const auto f = element::cast_elements<float>(ints.data(), element::i64, ints.size());
    for (size_t i = 0; i < ints.size(); ++i)
        EXPECT_EQ(f[i], static_cast<float>(ints[i])) << i;
    // Just above a bf16 midpoint: a plain double detour would land on the tie and round down.
    const std::vector<int64_t> tie{(1ll << 60) + (1ll << 52) + 1, (1ll << 60) + (1ll << 52)};
    const auto b = element::cast_elements<bfloat16>(tie.data(), element::i64, tie.size());
    EXPECT_EQ(b[0].to_bits(), 0x5d81);
    EXPECT_EQ(b[1].to_bits(), 0x5d80);
    const std::vector<uint64_t> umax{UINT64_MAX};
    // UINT64_MAX is 2^64 - 1, which rounds up to 2^64 in f32.
    EXPECT_EQ(element::cast_elements<float>(umax.data(), element::u64, 1)[0], 0x1p64f);
    // f64 -> f16 directly, not through f32.
    const std::vector<double> d{1 + 0x1p-11 + 0x1p-40};
    // f16's step after 1 is 2^-10, so 1 + 2^-11 is a midpoint and the extra 2^-40 tips it up to
    // 0x3c01. In f32, whose step there is 2^-23, the 2^-40 would be lost, leaving a tie that goes
    // to even 0x3c00.
    EXPECT_EQ(element::cast_elements<float16>(d.data(), element::f64, 1)[0].to_bits(), 0x3c01);
}

TEST(ElementConvert, BooleanSourcesAndTargets) {
    // Any nonzero float, NaN included, is true, and both zeros are false. A boolean source byte
    // reads as 1 whenever it is nonzero.
    const std::vector<float> in{0.0f, -0.0f, 0.5f, kNaN, -3.0f};
    EXPECT_EQ(element::cast_elements<bool>(in.data(), element::f32, in.size()),
              (std::vector<bool>{false, false, true, true, true}));
    const std::vector<uint8_t> raw{0, 1, 7, 255};
    EXPECT_EQ(element::cast_elements<float>(raw.data(), element::boolean, raw.size()),
              (std::vector<float>{0, 1, 1, 1}));
    EXPECT_EQ(element::cast_elements<uint8_t>(raw.data(), element::boolean, raw.size()),
              (std::vector<uint8_t>{0, 1, 1, 1}));
}

TEST(ElementConvert, PackedTargetsAndSources) {
    // The inputs hit saturation below (-9), truncation (2.7), saturation above (100) and a small
    // fraction (0.25). Unsigned types clamp to 0..2^width-1, f4e2m1 rounds 2.7 to 3, and nf4 maps
    // 0.25 to its nearest level.
    const std::vector<float> in{-9.0f, -1.5f, 2.7f, 100.0f, 0.25f};
    struct Case {
        Type type;
        std::vector<float> back;  // the stored values read back as f32
    };
    const Case cases[] = {
        {element::u1, {0, 0, 1, 1, 0}},
        {element::u2, {0, 0, 2, 3, 0}},
        {element::u3, {0, 0, 2, 7, 0}},
        {element::u4, {0, 0, 2, 15, 0}},
        {element::u6, {0, 0, 2, 63, 0}},
        {element::i4, {-8, -1, 2, 7, 0}},
        {element::f4e2m1, {-6, -1.5f, 3, 6, 0}},
        {element::nf4, {-1, -1, 1, 1, 0.2461123019456863f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type.to_string());
        uint8_t packed[4];
        // The 0xff fill makes uncleared padding bits and writes past the run visible.
        std::memset(packed, 0xff, sizeof packed);
        element::convert_elements(in.data(), element::f32, packed, c.type, in.size());
        const size_t bytes = element::byte_size(c.type, in.size());
        // Padding bits of the last byte are cleared; the byte after it is untouched.
        const size_t used_bits = c.type.bitwidth() * in.size();
        // For example, u1 with 5 elements uses 5 bits, so the top 3 bits of its single byte must
        // be zero. u6 with 5 elements fills 30 bits over all 4 bytes, so the byte-after check is
        // skipped.
        if (used_bits % 8) {
            EXPECT_EQ(packed[bytes - 1] >> (used_bits % 8), 0);
        }
        if (bytes < sizeof packed) {
            EXPECT_EQ(packed[bytes], 0xff);
        }
        EXPECT_EQ(element::cast_elements<float>(packed, c.type, in.size()), c.back);
    }
    // i4 nibbles: element 0 in the low half of the first byte.
    const std::vector<int8_t> nibbles{-1, 3, 5};
    uint8_t packed[2] = {};
    element::convert_elements(nibbles.data(), element::i8, packed, element::i4, 3);
    // -1 is nibble 0xf in the low half and 3 goes in the high half, giving 0x3f. 5 starts the
    // second byte, whose high half stays clear.
    EXPECT_EQ(packed[0], 0x3f);
    EXPECT_EQ(packed[1], 0x05);
}

// Every pair of numeric types carries 1 (and 0 where the target has a zero) both ways.
TEST(ElementConvert, EveryPairOfNumericTypes) {
    // dynamic has no storage and string is not numeric, so both are left out; every remaining type
    // is paired with every type, itself included.
    std::vector<Type> numeric;
    for (Type t : element::all_types())
        if (t.is_static() && t != element::string)
            numeric.push_back(t);
    for (Type src : numeric) {
        for (Type dst : numeric) {
            SCOPED_TRACE(src.to_string() + " -> " + dst.to_string());
            // f8e8m0 has no zero (0 encodes to NaN), so any pair that involves it carries only 1s.
            const bool zero = src != element::f8e8m0 && dst != element::f8e8m0;
            const std::vector<double> values = zero ? std::vector<double>{1, 0, 1}
                                                    : std::vector<double>{1, 1, 1};
            // Three uint64_t slots give 24 bytes, room for three elements of the widest type, f64.
            uint64_t a[3] = {}, b[3] = {};
            // Values go from f64 to src, from src to dst, then back to f64. Since the loops swap
            // roles, each pair is run in both directions.
            element::convert_elements(values.data(), element::f64, a, src, 3);
            element::convert_elements(a, src, b, dst, 3);
            EXPECT_EQ(element::cast_elements<double>(b, dst, 3), values);
        }
    }
}

TEST(ElementConvert, ManyElementsCrossChunks) {
    // The inputs start at -100 and rise by 0.37, covering negatives, fractions and values past
    // every u3 code.
    std::vector<float> in(1000);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<float>(i) * 0.37f - 100.0f;
    const auto halves = element::cast_elements<float16>(in.data(), element::f32, in.size());
    const auto back = element::cast_elements<float>(halves.data(), element::f16, halves.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // Every element must match its own single-element conversion, wherever it sits in the run.
        ASSERT_EQ(halves[i].to_bits(), float16(in[i]).to_bits()) << i;
        ASSERT_EQ(back[i], float(float16(in[i]))) << i;
    }
    std::vector<uint8_t> packed(element::byte_size(element::u3, in.size()));
    element::convert_elements(in.data(), element::f32, packed.data(), element::u3, in.size());
    const auto codes = element::cast_elements<uint8_t>(packed.data(), element::u3, in.size());
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(codes[i], std::clamp(static_cast<int>(in[i]), 0, 7)) << i;
}

TEST(ElementConvert, RefusesStringAndDynamic) {
    float x = 1.0f, y = 0.0f;
    // A string target and a dynamic source are refused with AssertFailure instead of being
    // converted.
    EXPECT_THROW(element::convert_elements(&x, element::f32, &y, element::string, 1),
                 qx::AssertFailure);
    EXPECT_THROW(element::convert_elements(&x, element::dynamic, &y, element::f32, 1),
                 qx::AssertFailure);
}
