#pragma once
// Element types of tensors: 26 codes with their classification, sizes and names.

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace qx {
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
    // Reads a name as to_string / get_type_name write it ("f32", "float32", ...);
    // throws qx::Exception for an unknown name.
    explicit Type(const std::string& name);

    constexpr operator Type_t() const { return m_type; }

    // C++ spelling of the storage type ("float", "int8_t", ...).
    std::string c_type_string() const;
    // Short name ("f32", "u1", "boolean", "dynamic").
    std::string to_string() const;
    // Same as to_string; kept for callers that ask for the type name.
    std::string get_type_name() const;

    // Bytes per element, rounded up for the sub-byte types (u1..u6, i4, nf4, f4e2m1 give 1).
    size_t size() const;
    size_t bitwidth() const;
    size_t hash() const;

    bool is_static() const { return m_type != Type_t::dynamic; }
    bool is_dynamic() const { return m_type == Type_t::dynamic; }
    bool is_real() const;
    bool is_integral() const { return !is_real(); }
    bool is_integral_number() const;
    bool is_signed() const;
    bool is_quantized() const;

    // Whether merge(*this, other) would succeed.
    bool compatible(const Type& other) const;
    // dynamic merges with anything; equal types merge to themselves; else false.
    static bool merge(Type& dst, const Type& t1, const Type& t2);

    constexpr bool operator==(const Type& other) const = default;
    constexpr bool operator<(const Type& other) const { return m_type < other.m_type; }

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

// Writes to_string().
std::ostream& operator<<(std::ostream& out, const Type& type);

}  // namespace element
}  // namespace qx
