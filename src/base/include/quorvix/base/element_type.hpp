#pragma once
// Element types of tensors: 26 codes with their classification, sizes and names.
//
// Names (to_string and get_type_name give the same short name; c_type_string the storage type):
//   code type     short name  c_type_string  bits  real int  signed quantized
//    0   dynamic  "dynamic"   "dynamic"        0    -    -     -      -
//    1   boolean  "boolean"   "char"           8    -    x     -      -
//    2   bf16     "bf16"      "bfloat16"      16    x    -     x      -
//    3   f16      "f16"       "float16"       16    x    -     x      -
//    4   f32      "f32"       "float"         32    x    -     x      -
//    5   f64      "f64"       "double"        64    x    -     x      -
//    6   i4       "i4"        "int4_t"         4    -    x     x      x
//    7   i8       "i8"        "int8_t"         8    -    x     x      x
//    8   i16      "i16"       "int16_t"       16    -    x     x      -
//    9   i32      "i32"       "int32_t"       32    -    x     x      -
//   10   i64      "i64"       "int64_t"       64    -    x     x      -
//   11   u1       "u1"        "uint1_t"        1    -    x     -      x
//   12   u2       "u2"        "uint2_t"        2    -    x     -      x
//   13   u3       "u3"        "uint3_t"        3    -    x     -      x
//   14   u4       "u4"        "uint4_t"        4    -    x     -      x
//   15   u6       "u6"        "uint6_t"        6    -    x     -      x
//   16   u8       "u8"        "uint8_t"        8    -    x     -      x
//   17   u16      "u16"       "uint16_t"      16    -    x     -      -
//   18   u32      "u32"       "uint32_t"      32    -    x     -      -
//   19   u64      "u64"       "uint64_t"      64    -    x     -      -
//   20   nf4      "nf4"       "nfloat4"        4    x    -     x      x
//   21   f8e4m3   "f8e4m3"    "float8_e4m3"    8    x    -     x      -
//   22   f8e5m2   "f8e5m2"    "float8_e5m2"    8    x    -     x      -
//   23   string   "string"    "std::string"  256    -    -     -      -
//   24   f4e2m1   "f4e2m1"    "float4_e2m1"    4    x    -     x      -
//   25   f8e8m0   "f8e8m0"    "float8_e8m0"    8    x    -     -      -
// "int" is is_integral: boolean and the integer types; is_integral_number leaves boolean out.
// "quantized" marks the narrow integer types (8 bits or fewer) and nf4, the types that hold
// quantized weights and activations. dynamic and string are neither real nor integral.
// string elements are std::string objects: size() is sizeof(std::string) (bits shown for
// 64-bit libstdc++). hash() is the code.
//
// Sub-byte types (bitwidth < 8) are packed; see docs/element-types.md and type/packed.hpp.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace qx {

class float16;
class bfloat16;

namespace element {

// Codes are stable: they appear in files, in Python and in held values.
enum class Type_t : int32_t {
    dynamic = 0,
    boolean = 1,
    bf16 = 2,
    f16 = 3,
    f32 = 4,
    f64 = 5,
    i4 = 6,
    i8 = 7,
    i16 = 8,
    i32 = 9,
    i64 = 10,
    u1 = 11,
    u2 = 12,
    u3 = 13,
    u4 = 14,
    u6 = 15,
    u8 = 16,
    u16 = 17,
    u32 = 18,
    u64 = 19,
    nf4 = 20,
    f8e4m3 = 21,
    f8e5m2 = 22,
    string = 23,
    f4e2m1 = 24,
    f8e8m0 = 25,
};

class Type {
public:
    constexpr Type() = default;
    constexpr Type(Type_t t) : m_type(t) {}
    // Reads a short name ("f32", "u1", "boolean", "dynamic", ...) or one of the long aliases
    // "bool", "float16", "float32", "float64", "bfloat16", "int4".."int64", "uint1".."uint64";
    // throws qx::Exception for anything else.
    explicit Type(const std::string& name);

    constexpr operator Type_t() const { return m_type; }

    // C++ spelling of the storage type ("float", "int8_t", ...).
    std::string c_type_string() const;
    // Short name ("f32", "u1", "boolean", "dynamic").
    std::string to_string() const;
    // Same as to_string; kept for callers that ask for the type name.
    std::string get_type_name() const;

    // Bytes per element, rounded up for the sub-byte types (u1..u6, i4, nf4, f4e2m1 give 1);
    // 0 for dynamic. Use byte_size() for the storage of several elements.
    size_t size() const;
    size_t bitwidth() const;
    size_t hash() const;

    constexpr bool is_static() const { return m_type != Type_t::dynamic; }
    constexpr bool is_dynamic() const { return m_type == Type_t::dynamic; }
    bool is_real() const;
    bool is_integral() const;
    bool is_integral_number() const;
    bool is_signed() const;
    bool is_quantized() const;

    // Whether merge(dst, *this, other) would succeed.
    bool compatible(const Type& other) const;
    // dynamic merges with anything (dst becomes the other type); equal types merge to
    // themselves; anything else fails and leaves dst unchanged.
    static bool merge(Type& dst, const Type& t1, const Type& t2);

    // Overloads for both operands are exact matches, so `type == Type_t::f32` or
    // `Type_t::f16 < type` is not ambiguous with the built-in comparison of codes reached
    // through the conversion operator. Types order by code.
    constexpr bool operator==(const Type& other) const { return m_type == other.m_type; }
    constexpr bool operator==(Type_t other) const { return m_type == other; }
    constexpr std::strong_ordering operator<=>(const Type& other) const {
        return m_type <=> other.m_type;
    }
    constexpr std::strong_ordering operator<=>(Type_t other) const { return m_type <=> other; }

private:
    Type_t m_type{Type_t::dynamic};
};

using TypeVector = std::vector<Type>;

inline constexpr Type dynamic(Type_t::dynamic);
inline constexpr Type boolean(Type_t::boolean);
inline constexpr Type bf16(Type_t::bf16);
inline constexpr Type f16(Type_t::f16);
inline constexpr Type f32(Type_t::f32);
inline constexpr Type f64(Type_t::f64);
inline constexpr Type i4(Type_t::i4);
inline constexpr Type i8(Type_t::i8);
inline constexpr Type i16(Type_t::i16);
inline constexpr Type i32(Type_t::i32);
inline constexpr Type i64(Type_t::i64);
inline constexpr Type u1(Type_t::u1);
inline constexpr Type u2(Type_t::u2);
inline constexpr Type u3(Type_t::u3);
inline constexpr Type u4(Type_t::u4);
inline constexpr Type u6(Type_t::u6);
inline constexpr Type u8(Type_t::u8);
inline constexpr Type u16(Type_t::u16);
inline constexpr Type u32(Type_t::u32);
inline constexpr Type u64(Type_t::u64);
inline constexpr Type nf4(Type_t::nf4);
inline constexpr Type f8e4m3(Type_t::f8e4m3);
inline constexpr Type f8e5m2(Type_t::f8e5m2);
inline constexpr Type string(Type_t::string);
inline constexpr Type f4e2m1(Type_t::f4e2m1);
inline constexpr Type f8e8m0(Type_t::f8e8m0);

// The 26 types in code order.
const std::vector<Type>& all_types();

// Bytes that `count` packed elements occupy: ceil(bitwidth * count / 8).
size_t byte_size(const Type& type, size_t count);

// The element type of a C++ type: bool, float, double, the fixed-width integers,
// float16, bfloat16 and std::string.
template <class T>
constexpr Type from() = delete;
template <> constexpr Type from<bool>() { return boolean; }
template <> constexpr Type from<float>() { return f32; }
template <> constexpr Type from<double>() { return f64; }
template <> constexpr Type from<int8_t>() { return i8; }
template <> constexpr Type from<int16_t>() { return i16; }
template <> constexpr Type from<int32_t>() { return i32; }
template <> constexpr Type from<int64_t>() { return i64; }
template <> constexpr Type from<uint8_t>() { return u8; }
template <> constexpr Type from<uint16_t>() { return u16; }
template <> constexpr Type from<uint32_t>() { return u32; }
template <> constexpr Type from<uint64_t>() { return u64; }
template <> constexpr Type from<float16>() { return f16; }
template <> constexpr Type from<bfloat16>() { return bf16; }
template <> constexpr Type from<std::string>() { return string; }

// Writes to_string().
std::ostream& operator<<(std::ostream& out, const Type& type);

}  // namespace element
}  // namespace qx

template <>
struct std::hash<qx::element::Type> {
    size_t operator()(const qx::element::Type& type) const { return type.hash(); }
};
