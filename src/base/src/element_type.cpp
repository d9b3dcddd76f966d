/*
 * Maps each element type code to one fixed row of kInfo (canonical name, C type spelling, bit
 * width, trait bits) and answers every Type query by looking that row up through info(). Names are
 * parsed by searching the canonical names first and then a short alias list, and an unknown name
 * throws. all_types() builds one Type per table row on first call and returns the same vector
 * afterwards.
 */
#include "quorvix/base/element_type.hpp"

#include <array>

#include "quorvix/base/except.hpp"

namespace qx {
namespace element {
namespace {

// Bit flags OR-ed into TypeInfo::traits, and a type may carry several: i8 is integral, signed and
// quantized. dynamic and string carry none, so every predicate is false for them.
enum Traits : unsigned {
    kReal = 1,
    kIntegral = 2,
    kSigned = 4,
    kQuantized = 8,
};

struct TypeInfo {
    const char* name;
    const char* c_type;
    // Bits per element, not bytes: sub-byte types such as u1 or i4 hold less than 8, and dynamic
    // holds 0.
    size_t bitwidth;
    unsigned traits;
};

// Indexed by code.
constexpr std::array<TypeInfo, 26> kInfo{{
    {"dynamic", "dynamic", 0, 0},
    {"boolean", "char", 8, kIntegral},
    {"bf16", "bfloat16", 16, kReal | kSigned},
    {"f16", "float16", 16, kReal | kSigned},
    {"f32", "float", 32, kReal | kSigned},
    {"f64", "double", 64, kReal | kSigned},
    {"i4", "int4_t", 4, kIntegral | kSigned | kQuantized},
    {"i8", "int8_t", 8, kIntegral | kSigned | kQuantized},
    {"i16", "int16_t", 16, kIntegral | kSigned},
    {"i32", "int32_t", 32, kIntegral | kSigned},
    {"i64", "int64_t", 64, kIntegral | kSigned},
    {"u1", "uint1_t", 1, kIntegral | kQuantized},
    {"u2", "uint2_t", 2, kIntegral | kQuantized},
    {"u3", "uint3_t", 3, kIntegral | kQuantized},
    {"u4", "uint4_t", 4, kIntegral | kQuantized},
    {"u6", "uint6_t", 6, kIntegral | kQuantized},
    {"u8", "uint8_t", 8, kIntegral | kQuantized},
    {"u16", "uint16_t", 16, kIntegral},
    {"u32", "uint32_t", 32, kIntegral},
    {"u64", "uint64_t", 64, kIntegral},
    {"nf4", "nfloat4", 4, kReal | kSigned | kQuantized},
    {"f8e4m3", "float8_e4m3", 8, kReal | kSigned},
    {"f8e5m2", "float8_e5m2", 8, kReal | kSigned},
    {"string", "std::string", 8 * sizeof(std::string), 0},
    {"f4e2m1", "float4_e2m1", 4, kReal | kSigned},
    {"f8e8m0", "float8_e8m0", 8, kReal},
}};

struct Alias {
    const char* name;
    Type_t type;
};

// Extra spellings accepted only by the name constructor; to_string always returns the kInfo name,
// so parsing "int32" and printing it yields "i32".
constexpr Alias kAliases[] = {
    {"bool", Type_t::boolean},    {"bfloat16", Type_t::bf16},  {"float16", Type_t::f16},
    {"float32", Type_t::f32},     {"float64", Type_t::f64},    {"int4", Type_t::i4},
    {"int8", Type_t::i8},         {"int16", Type_t::i16},      {"int32", Type_t::i32},
    {"int64", Type_t::i64},       {"uint1", Type_t::u1},       {"uint2", Type_t::u2},
    {"uint3", Type_t::u3},        {"uint4", Type_t::u4},       {"uint6", Type_t::u6},
    {"uint8", Type_t::u8},        {"uint16", Type_t::u16},     {"uint32", Type_t::u32},
    {"uint64", Type_t::u64},
};

const TypeInfo& info(Type_t type) {
    const auto code = static_cast<size_t>(type);
    // A code outside the table fails here instead of reading past the end of kInfo.
    QX_ASSERT(code < kInfo.size(), "Unknown element type code ", code);
    return kInfo[code];
}

bool has(Type_t type, Traits trait) {
    return (info(type).traits & trait) != 0;
}

}  // namespace

// Exact, case-sensitive linear search in which a canonical name is matched before any alias.
Type::Type(const std::string& name) {
    for (size_t code = 0; code < kInfo.size(); ++code) {
        if (name == kInfo[code].name) {
            m_type = static_cast<Type_t>(code);
            return;
        }
    }
    for (const auto& alias : kAliases) {
        if (name == alias.name) {
            m_type = alias.type;
            return;
        }
    }
    QX_THROW("Unrecognized element type name: '", name, "'");
}

std::string Type::c_type_string() const {
    return info(m_type).c_type;
}

std::string Type::to_string() const {
    return info(m_type).name;
}

std::string Type::get_type_name() const {
    return to_string();
}

// Rounds the bit width up to whole bytes: u1 gives (1+7)/8 = 1, u6 gives 1, f32 gives 4 and
// dynamic gives 0.
size_t Type::size() const {
    return (bitwidth() + 7) / 8;
}

size_t Type::bitwidth() const {
    return info(m_type).bitwidth;
}

// The code itself is the hash, so equal types hash equal and distinct table rows never collide.
size_t Type::hash() const {
    return static_cast<size_t>(m_type);
}

bool Type::is_real() const {
    return has(m_type, kReal);
}

bool Type::is_integral() const {
    return has(m_type, kIntegral);
}

// boolean carries kIntegral in the table, so it is excluded here by its code.
bool Type::is_integral_number() const {
    return is_integral() && m_type != Type_t::boolean;
}

bool Type::is_signed() const {
    return has(m_type, kSigned);
}

bool Type::is_quantized() const {
    return has(m_type, kQuantized);
}

// dynamic acts as a wildcard that matches any type; two concrete types must be equal.
bool Type::compatible(const Type& other) const {
    return is_dynamic() || other.is_dynamic() || *this == other;
}

bool Type::merge(Type& dst, const Type& t1, const Type& t2) {
    if (!t1.compatible(t2))
        return false;
    // Keeps the concrete side: merging dynamic with f32 gives f32, and two dynamics give dynamic.
    dst = t1.is_dynamic() ? t2 : t1;
    return true;
}

const std::vector<Type>& all_types() {
    static const std::vector<Type> types = [] {
        std::vector<Type> result;
        for (size_t code = 0; code < kInfo.size(); ++code)
            result.emplace_back(static_cast<Type_t>(code));
        return result;
    }();
    return types;
}

// Rounds once over the whole run rather than per element, so packed sub-byte values share bytes: 3
// u4 values take (12+7)/8 = 2 bytes, not 3.
size_t byte_size(const Type& type, size_t count) {
    return (type.bitwidth() * count + 7) / 8;
}

std::ostream& operator<<(std::ostream& out, const Type& type) {
    return out << type.to_string();
}

}  // namespace element
}  // namespace qx
