/*
 * Converts arrays of numeric elements from one element type to another. convert_elements walks the
 * source in chunks of 256: load decodes each element into one of three wide forms (signed 64-bit,
 * unsigned 64-bit or double) in a reused Chunk, and store encodes that chunk into the destination
 * type. Integer targets clamp to their range; float targets pass integers through a round-to-odd
 * double first. Packed sub-byte types go through read_packed and write_packed by element index.
 * cast_elements wraps the conversion into a freshly sized std::vector.
 */
#include "quorvix/base/element_convert.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "quorvix/base/except.hpp"
#include "quorvix/base/type/bfloat16.hpp"
#include "quorvix/base/type/float16.hpp"
#include "quorvix/base/type/float4_e2m1.hpp"
#include "quorvix/base/type/float8_e4m3.hpp"
#include "quorvix/base/type/float8_e5m2.hpp"
#include "quorvix/base/type/float8_e8m0.hpp"
#include "quorvix/base/type/nfloat4.hpp"
#include "quorvix/base/type/packed.hpp"

namespace qx {
namespace element {
namespace {

// Elements are converted in chunks: decoded into one of three wide forms, then encoded.
constexpr size_t kChunk = 256;

enum class Wide { i64, u64, f64 };

struct Chunk {
    // kind names the one array of the union that load wrote; each reads only that array.
    Wide kind;
    union {
        int64_t i[kChunk];
        uint64_t u[kChunk];
        double f[kChunk];
    };
};

template <class T>
void load_plain(const void* src, size_t first, size_t n, Chunk& c) {
    const T* in = static_cast<const T*>(src) + first;
    // uint64_t keeps its own form because values above 2^63 do not fit in int64_t; every narrower
    // integer, uint32_t included, fits there exactly.
    if constexpr (std::is_same_v<T, uint64_t>) {
        c.kind = Wide::u64;
        std::memcpy(c.u, in, n * sizeof(T));
    } else if constexpr (std::is_integral_v<T>) {
        c.kind = Wide::i64;
        for (size_t k = 0; k < n; ++k)
            c.i[k] = in[k];
    } else {
        c.kind = Wide::f64;
        for (size_t k = 0; k < n; ++k)
            c.f[k] = static_cast<float>(in[k]);  // narrow float classes widen through float
    }
}

template <>
void load_plain<double>(const void* src, size_t first, size_t n, Chunk& c) {
    c.kind = Wide::f64;
    // double needs no conversion, so its bits are copied as they are.
    std::memcpy(c.f, static_cast<const double*>(src) + first, n * sizeof(double));
}

void load_bool(const void* src, size_t first, size_t n, Chunk& c) {
    const auto* in = static_cast<const uint8_t*>(src) + first;
    c.kind = Wide::i64;
    // Any nonzero byte loads as 1, so a byte 2 still reads as true.
    for (size_t k = 0; k < n; ++k)
        c.i[k] = in[k] != 0;
}

void load_packed_int(const void* src, size_t bits, bool is_signed, size_t first, size_t n,
                     Chunk& c) {
    c.kind = Wide::i64;
    for (size_t k = 0; k < n; ++k) {
        const uint8_t code = read_packed(src, bits, first + k);
        // Signed i4 codes go through i4_value; unsigned codes keep their plain value, e.g. a u2
        // code 3 loads as 3.
        c.i[k] = is_signed ? i4_value(code) : code;
    }
}

template <class T>
void load_packed_float(const void* src, size_t first, size_t n, Chunk& c) {
    c.kind = Wide::f64;
    // These 4-bit float formats are read packed like the integer ones and decoded through their
    // own from_bits.
    for (size_t k = 0; k < n; ++k)
        c.f[k] = static_cast<float>(T::from_bits(read_packed(src, 4, first + k)));
}

void load(const void* src, Type type, size_t first, size_t n, Chunk& c) {
    switch (Type_t(type)) {
    case Type_t::boolean: return load_bool(src, first, n, c);
    case Type_t::bf16: return load_plain<bfloat16>(src, first, n, c);
    case Type_t::f16: return load_plain<float16>(src, first, n, c);
    case Type_t::f32: return load_plain<float>(src, first, n, c);
    case Type_t::f64: return load_plain<double>(src, first, n, c);
    case Type_t::i4: return load_packed_int(src, 4, true, first, n, c);
    case Type_t::i8: return load_plain<int8_t>(src, first, n, c);
    case Type_t::i16: return load_plain<int16_t>(src, first, n, c);
    case Type_t::i32: return load_plain<int32_t>(src, first, n, c);
    case Type_t::i64: return load_plain<int64_t>(src, first, n, c);
    case Type_t::u1:
    case Type_t::u2:
    case Type_t::u3:
    case Type_t::u4:
    // The u1 to u6 types share one path and differ only in the bit width from type.bitwidth().
    case Type_t::u6: return load_packed_int(src, type.bitwidth(), false, first, n, c);
    case Type_t::u8: return load_plain<uint8_t>(src, first, n, c);
    case Type_t::u16: return load_plain<uint16_t>(src, first, n, c);
    case Type_t::u32: return load_plain<uint32_t>(src, first, n, c);
    case Type_t::u64: return load_plain<uint64_t>(src, first, n, c);
    case Type_t::nf4: return load_packed_float<nfloat4>(src, first, n, c);
    case Type_t::f8e4m3: return load_plain<float8_e4m3>(src, first, n, c);
    case Type_t::f8e5m2: return load_plain<float8_e5m2>(src, first, n, c);
    case Type_t::f4e2m1: return load_packed_float<float4_e2m1>(src, first, n, c);
    case Type_t::f8e8m0: return load_plain<float8_e8m0>(src, first, n, c);
    case Type_t::dynamic:
    // dynamic and string leave the switch and reach the throw.
    case Type_t::string: break;
    }
    QX_THROW("Cannot convert elements of type ", type);
}

// Integer targets: the range [lo, hi] of the stored value.
struct Range {
    int64_t lo;
    // hi is unsigned so uint64_t's maximum fits, while lo is signed for negative lower bounds.
    uint64_t hi;
};

template <class T>
constexpr Range range_of() {
    return {static_cast<int64_t>(std::numeric_limits<T>::lowest()),
            static_cast<uint64_t>(std::numeric_limits<T>::max())};
}

uint64_t saturate(int64_t v, Range r) {
    // Results are bit patterns: int8_t clamps -200 to -128, returned as its two's-complement
    // uint64_t, which the cast back to T turns into -128 again; uint8_t clamps -5 to 0.
    if (v < r.lo)
        return static_cast<uint64_t>(r.lo);
    // The v >= 0 test keeps a negative from being compared as a huge unsigned number.
    if (v >= 0 && static_cast<uint64_t>(v) > r.hi)
        return r.hi;
    return static_cast<uint64_t>(v);
}

uint64_t saturate(uint64_t v, Range r) {
    // An unsigned value cannot be below any lo, so only the upper clamp applies, e.g. 2^63 into
    // int64_t becomes 2^63 - 1.
    return v > r.hi ? r.hi : v;
}

uint64_t saturate(double v, Range r) {
    // NaN has no integer to clamp to and becomes 0.
    if (std::isnan(v))
        return 0;
    if (v <= static_cast<double>(r.lo))
        return static_cast<uint64_t>(r.lo);
    // hi as a double may round up to the next power of two, which is out of range already.
    if (v >= static_cast<double>(r.hi))
        return r.hi;
    // In-range values truncate toward zero (2.9 gives 2, -2.9 gives -2); negatives pass through
    // int64_t because casting a negative double straight to uint64_t is undefined.
    return v < 0 ? static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint64_t>(v);
}

// An integer as a double rounded to odd: exact below 2^53, and above it the lowest kept bit
// records whether anything was dropped, so a second rounding to 24 bits or fewer is exact.
double odd_double(uint64_t magnitude) {
    if (magnitude < (1ull << 53))
        return static_cast<double>(magnitude);
    // Example: 2^53 + 1 has bit width 54, so shift is 1 and kept is 2^52; the dropped bit is 1, so
    // kept becomes 2^52 + 1, giving 2^53 + 2 with its low kept bit set.
    const int shift = std::bit_width(magnitude) - 53;
    uint64_t kept = magnitude >> shift;
    if (magnitude & ((1ull << shift) - 1))
        kept |= 1;
    return std::ldexp(static_cast<double>(kept), shift);
}

double odd_double(int64_t v) {
    // Negating in unsigned arithmetic keeps INT64_MIN defined: its magnitude is 2^63.
    const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    const double d = odd_double(magnitude);
    return v < 0 ? -d : d;
}

double odd_double(double v) {
    // Doubles are already in their final wide form and pass through unchanged.
    return v;
}

// Calls fn(value) for every value of the chunk, in its own wide type.
template <class Fn>
void each(const Chunk& c, size_t n, Fn&& fn) {
    // The lambda receives int64_t, uint64_t or double, so the overloads of saturate and odd_double
    // are picked per chunk kind at compile time.
    switch (c.kind) {
    case Wide::i64:
        for (size_t k = 0; k < n; ++k)
            fn(k, c.i[k]);
        break;
    case Wide::u64:
        for (size_t k = 0; k < n; ++k)
            fn(k, c.u[k]);
        break;
    case Wide::f64:
        for (size_t k = 0; k < n; ++k)
            fn(k, c.f[k]);
        break;
    }
}

template <class T>
void store_int(const Chunk& c, void* dst, size_t first, size_t n) {
    T* out = static_cast<T*>(dst) + first;
    each(c, n, [out](size_t k, auto v) { out[k] = static_cast<T>(saturate(v, range_of<T>())); });
}

void store_packed_int(const Chunk& c, void* dst, size_t bits, Range range, size_t first,
                      size_t n) {
    each(c, n, [&](size_t k, auto v) {
        // The element index, not a byte offset, tells write_packed where the bits go; saturate's
        // result is cut to 8 bits before writing.
        write_packed(dst, bits, first + k, static_cast<uint8_t>(saturate(v, range)));
    });
}

void store_bool(const Chunk& c, void* dst, size_t first, size_t n) {
    auto* out = static_cast<uint8_t*>(dst) + first;
    // Any nonzero value stores 1, including NaN, since NaN != 0 holds.
    each(c, n, [out](size_t k, auto v) { out[k] = v != 0; });
}

void store_f64(const Chunk& c, void* dst, size_t first, size_t n) {
    double* out = static_cast<double*>(dst) + first;
    // Each int64_t or uint64_t is rounded once here, straight to double, so no odd rounding is
    // used.
    each(c, n, [out](size_t k, auto v) { out[k] = static_cast<double>(v); });
}

void store_f32(const Chunk& c, void* dst, size_t first, size_t n) {
    float* out = static_cast<float*>(dst) + first;
    each(c, n, [out](size_t k, auto v) { out[k] = static_cast<float>(odd_double(v)); });
}

template <class T>
void store_narrow_float(const Chunk& c, void* dst, size_t first, size_t n) {
    T* out = static_cast<T*>(dst) + first;
    each(c, n, [out](size_t k, auto v) { out[k] = T::from_double(odd_double(v)); });
}

template <class T>
void store_packed_float(const Chunk& c, void* dst, size_t first, size_t n) {
    each(c, n, [&](size_t k, auto v) {
        write_packed(dst, 4, first + k, T::from_double(odd_double(v)).to_bits());
    });
}

void store(const Chunk& c, void* dst, Type type, size_t first, size_t n) {
    switch (Type_t(type)) {
    case Type_t::boolean: return store_bool(c, dst, first, n);
    case Type_t::bf16: return store_narrow_float<bfloat16>(c, dst, first, n);
    case Type_t::f16: return store_narrow_float<float16>(c, dst, first, n);
    case Type_t::f32: return store_f32(c, dst, first, n);
    case Type_t::f64: return store_f64(c, dst, first, n);
    case Type_t::i4: return store_packed_int(c, dst, 4, {-8, 7}, first, n);
    case Type_t::i8: return store_int<int8_t>(c, dst, first, n);
    case Type_t::i16: return store_int<int16_t>(c, dst, first, n);
    case Type_t::i32: return store_int<int32_t>(c, dst, first, n);
    case Type_t::i64: return store_int<int64_t>(c, dst, first, n);
    case Type_t::u1:
    case Type_t::u2:
    case Type_t::u3:
    case Type_t::u4:
    case Type_t::u6: {
        const size_t bits = type.bitwidth();
        // Packed unsigned types clamp to 0 through 2^bits - 1, e.g. u3 to 0..7 and u6 to 0..63,
        // while i4 above clamps to -8..7.
        return store_packed_int(c, dst, bits, {0, (1u << bits) - 1}, first, n);
    }
    case Type_t::u8: return store_int<uint8_t>(c, dst, first, n);
    case Type_t::u16: return store_int<uint16_t>(c, dst, first, n);
    case Type_t::u32: return store_int<uint32_t>(c, dst, first, n);
    case Type_t::u64: return store_int<uint64_t>(c, dst, first, n);
    case Type_t::nf4: return store_packed_float<nfloat4>(c, dst, first, n);
    case Type_t::f8e4m3: return store_narrow_float<float8_e4m3>(c, dst, first, n);
    case Type_t::f8e5m2: return store_narrow_float<float8_e5m2>(c, dst, first, n);
    case Type_t::f4e2m1: return store_packed_float<float4_e2m1>(c, dst, first, n);
    case Type_t::f8e8m0: return store_narrow_float<float8_e8m0>(c, dst, first, n);
    case Type_t::dynamic:
    case Type_t::string: break;
    }
    QX_THROW("Cannot convert elements to type ", type);
}

bool numeric(Type type) {
    return type.is_static() && type != Type_t::string;
}

}  // namespace

void convert_elements(const void* src, Type src_type, void* dst, Type dst_type, size_t count) {
    QX_ASSERT(numeric(src_type) && numeric(dst_type), "Cannot convert elements from ", src_type,
              " to ", dst_type);
    if (count == 0)
        return;  // empty tensors may have no memory at all
    // Identical types copy the bytes, with memmove so overlapping source and destination are
    // allowed.
    if (src_type == dst_type) {
        std::memmove(dst, src, byte_size(src_type, count));
        return;
    }
    // The clear must come before the loop, which then writes the packed elements into the zeroed
    // bytes.
    if (dst_type.bitwidth() < 8)
        std::memset(dst, 0, byte_size(dst_type, count));  // clears the padding bits too
    // One chunk on the stack serves every pass; load sets its kind each time.
    Chunk chunk;
    for (size_t first = 0; first < count; first += kChunk) {
        // A count of 600 runs as chunks of 256, 256 and 88.
        const size_t n = std::min(kChunk, count - first);
        load(src, src_type, first, n, chunk);
        store(chunk, dst, dst_type, first, n);
    }
}

template <class T>
std::vector<T> cast_elements(const void* src, Type src_type, size_t count) {
    if constexpr (std::is_same_v<T, bool>) {
        // std::vector<bool> has no contiguous storage to convert into.
        std::vector<uint8_t> bytes(count);
        convert_elements(src, src_type, bytes.data(), boolean, count);
        std::vector<bool> result(count);
        for (size_t k = 0; k < count; ++k)
            result[k] = bytes[k] != 0;
        return result;
    } else {
        std::vector<T> result(count);
        // The result is written directly in the element type that from<T>() gives for T.
        convert_elements(src, src_type, result.data(), from<T>(), count);
        return result;
    }
}

// Instantiates cast_elements for the listed result types here.
template std::vector<bool> cast_elements<bool>(const void*, Type, size_t);
template std::vector<float> cast_elements<float>(const void*, Type, size_t);
template std::vector<double> cast_elements<double>(const void*, Type, size_t);
template std::vector<int8_t> cast_elements<int8_t>(const void*, Type, size_t);
template std::vector<int16_t> cast_elements<int16_t>(const void*, Type, size_t);
template std::vector<int32_t> cast_elements<int32_t>(const void*, Type, size_t);
template std::vector<int64_t> cast_elements<int64_t>(const void*, Type, size_t);
template std::vector<uint8_t> cast_elements<uint8_t>(const void*, Type, size_t);
template std::vector<uint16_t> cast_elements<uint16_t>(const void*, Type, size_t);
template std::vector<uint32_t> cast_elements<uint32_t>(const void*, Type, size_t);
template std::vector<uint64_t> cast_elements<uint64_t>(const void*, Type, size_t);
template std::vector<float16> cast_elements<float16>(const void*, Type, size_t);
template std::vector<bfloat16> cast_elements<bfloat16>(const void*, Type, size_t);

}  // namespace element
}  // namespace qx
