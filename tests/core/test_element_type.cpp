/*
 * Checks the catalogue of element types against a table written out by hand. The checks cover each
 * type's numeric code, names, C type spelling, bit width, byte size and classification flags. They
 * then cover name parsing, aliases, comparisons between Type and Type_t, hashing, merging with
 * dynamic, and byte sizes of packed runs. kRows follows code order, so a row's code also indexes
 * all_types().
 */
#include <gtest/gtest.h>

#include <sstream>
#include <unordered_set>

#include "quorvix/base/element_type.hpp"
#include "quorvix/base/except.hpp"
#include "quorvix/base/type/bfloat16.hpp"
#include "quorvix/base/type/float16.hpp"

using namespace qx::element;

namespace {

// One expected row: code is the Type_t value, bits is the width and size is the storage in bytes,
// which is 1 for every sub-byte type.
struct Row {
    Type type;
    int code;
    const char* name;
    const char* c_type;
    size_t bits;
    size_t size;
    bool real, integral, integral_number, is_signed, quantized;
};

// The documented table, written out independently of the implementation's.
const Row kRows[] = {
    {dynamic, 0, "dynamic", "dynamic", 0, 0, false, false, false, false, false},
    {boolean, 1, "boolean", "char", 8, 1, false, true, false, false, false},
    {bf16, 2, "bf16", "bfloat16", 16, 2, true, false, false, true, false},
    {f16, 3, "f16", "float16", 16, 2, true, false, false, true, false},
    {f32, 4, "f32", "float", 32, 4, true, false, false, true, false},
    {f64, 5, "f64", "double", 64, 8, true, false, false, true, false},
    {i4, 6, "i4", "int4_t", 4, 1, false, true, true, true, true},
    {i8, 7, "i8", "int8_t", 8, 1, false, true, true, true, true},
    {i16, 8, "i16", "int16_t", 16, 2, false, true, true, true, false},
    {i32, 9, "i32", "int32_t", 32, 4, false, true, true, true, false},
    {i64, 10, "i64", "int64_t", 64, 8, false, true, true, true, false},
    {u1, 11, "u1", "uint1_t", 1, 1, false, true, true, false, true},
    {u2, 12, "u2", "uint2_t", 2, 1, false, true, true, false, true},
    {u3, 13, "u3", "uint3_t", 3, 1, false, true, true, false, true},
    {u4, 14, "u4", "uint4_t", 4, 1, false, true, true, false, true},
    {u6, 15, "u6", "uint6_t", 6, 1, false, true, true, false, true},
    {u8, 16, "u8", "uint8_t", 8, 1, false, true, true, false, true},
    {u16, 17, "u16", "uint16_t", 16, 2, false, true, true, false, false},
    {u32, 18, "u32", "uint32_t", 32, 4, false, true, true, false, false},
    {u64, 19, "u64", "uint64_t", 64, 8, false, true, true, false, false},
    {nf4, 20, "nf4", "nfloat4", 4, 1, true, false, false, true, true},
    {f8e4m3, 21, "f8e4m3", "float8_e4m3", 8, 1, true, false, false, true, false},
    {f8e5m2, 22, "f8e5m2", "float8_e5m2", 8, 1, true, false, false, true, false},
    {string, 23, "string", "std::string", 8 * sizeof(std::string), sizeof(std::string), false,
     false, false, false, false},
    {f4e2m1, 24, "f4e2m1", "float4_e2m1", 4, 1, true, false, false, true, false},
    {f8e8m0, 25, "f8e8m0", "float8_e8m0", 8, 1, true, false, false, false, false},
};

}  // namespace

TEST(ElementType, TableOfTypes) {
    // all_types() must list exactly these rows, so a new type fails here until the table gains its
    // row.
    ASSERT_EQ(all_types().size(), std::size(kRows));
    for (const auto& r : kRows) {
        SCOPED_TRACE(r.name);
        const Type t = r.type;
        EXPECT_EQ(static_cast<int>(Type_t(t)), r.code);
        // A type's position in all_types() equals its code.
        EXPECT_EQ(all_types()[r.code], t);
        EXPECT_EQ(t.to_string(), r.name);
        EXPECT_EQ(t.get_type_name(), r.name);
        EXPECT_EQ(t.c_type_string(), r.c_type);
        EXPECT_EQ(t.bitwidth(), r.bits);
        EXPECT_EQ(t.size(), r.size);
        EXPECT_EQ(t.is_real(), r.real);
        EXPECT_EQ(t.is_integral(), r.integral);
        EXPECT_EQ(t.is_integral_number(), r.integral_number);
        EXPECT_EQ(t.is_signed(), r.is_signed);
        EXPECT_EQ(t.is_quantized(), r.quantized);
        EXPECT_EQ(t.is_dynamic(), r.code == 0);
        EXPECT_EQ(t.is_static(), r.code != 0);
        // The hash is simply the code.
        EXPECT_EQ(t.hash(), static_cast<size_t>(r.code));
        // Every canonical name parses back to the same Type.
        EXPECT_EQ(Type(r.name), t);  // names read back
        std::ostringstream out;
        out << t;
        EXPECT_EQ(out.str(), r.name);
    }
}

TEST(ElementType, NamesAndAliases) {
    EXPECT_EQ(Type("float32"), f32);
    EXPECT_EQ(Type("bool"), boolean);
    EXPECT_EQ(Type("bfloat16"), bf16);
    EXPECT_EQ(Type("uint6"), u6);
    EXPECT_EQ(Type("int4"), i4);
    // Parsing is exact: empty, wrong case, a leading space, an unknown width such as u5, and near
    // spellings all throw qx::Exception.
    for (const char* bad : {"", "F32", "float", "f8e4m3fn", "u5", " f32"})
        EXPECT_THROW(Type{std::string(bad)}, qx::Exception) << bad;
}

TEST(ElementType, ComparisonsWithCodesAndTypes) {
    const Type t = f32;
    // Type compares with Type_t in either order, and ordering follows the codes, so f16 (3) < f32
    // (4) < f64 (5).
    EXPECT_TRUE(t == Type_t::f32);
    EXPECT_TRUE(Type_t::f32 == t);
    EXPECT_FALSE(t != Type_t::f32);
    EXPECT_TRUE(t != f64);
    EXPECT_TRUE(t < f64);
    EXPECT_TRUE(t < Type_t::f64);
    EXPECT_TRUE(Type_t::f16 < t);
    EXPECT_TRUE(t >= Type_t::f32);
    // A Type can be used directly as a switch condition.
    switch (t) {
    case Type_t::f32: break;
    default: ADD_FAILURE() << "switch on a Type";
    }
    // The duplicate f32 collapses, leaving two members.
    const std::unordered_set<Type> set{f32, f32, i8};
    EXPECT_EQ(set.size(), 2u);
    // from<T> maps a C++ type to its element type; bool maps to boolean, whose storage is char
    // according to the table.
    EXPECT_EQ(from<float>(), f32);
    EXPECT_EQ(from<uint64_t>(), u64);
    EXPECT_EQ(from<qx::float16>(), f16);
    EXPECT_EQ(from<qx::bfloat16>(), bf16);
    EXPECT_EQ(from<bool>(), boolean);
}

TEST(ElementType, MergeAndCompatible) {
    struct Case {
        Type a, b;
        bool ok;
        Type merged;
    };
    // dynamic merges with anything and yields the other type. Distinct static types do not merge,
    // even when both are real or both are one byte wide.
    const Case cases[] = {
        {f32, f32, true, f32},         {dynamic, i8, true, i8},     {u4, dynamic, true, u4},
        {dynamic, dynamic, true, dynamic}, {i32, f32, false, {}},   {f16, bf16, false, {}},
        {u8, boolean, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.to_string() + " " + c.b.to_string());
        EXPECT_EQ(c.a.compatible(c.b), c.ok);
        EXPECT_EQ(c.b.compatible(c.a), c.ok);
        // string never appears as a merge result here, so finding it after a failed merge shows
        // that dst was left unchanged.
        Type dst = string;  // a failed merge leaves the destination alone
        EXPECT_EQ(Type::merge(dst, c.a, c.b), c.ok);
        EXPECT_EQ(dst, c.ok ? c.merged : string);
    }
}

TEST(ElementType, ByteSizeOfPackedRuns) {
    // Bits round up to whole bytes: 9 u1 take 9 bits (2 bytes), 8 u3 take 24 bits (3), 5 u6 take
    // 30 bits (4), and 3 i4 take 12 bits (2).
    EXPECT_EQ(byte_size(u1, 9), 2u);
    EXPECT_EQ(byte_size(u3, 8), 3u);
    EXPECT_EQ(byte_size(u6, 5), 4u);
    EXPECT_EQ(byte_size(i4, 3), 2u);
    EXPECT_EQ(byte_size(f32, 3), 12u);
    EXPECT_EQ(byte_size(u2, 0), 0u);
    EXPECT_EQ(byte_size(string, 2), 2 * sizeof(std::string));
}
