#pragma once
// Element types as C++ types, for kernels written once as a template over the value type.
//
//   element_type_traits<Type_t::f32>::value_type       float
//   fundamental_type_for<Type_t::boolean>              char (one byte, 0 or 1)
//
// Storage types: boolean char; bf16 bfloat16; f16 float16; f32 float; f64 double; i8..i64 and
// u8..u64 the fixed-width integers; f8e4m3, f8e5m2, f8e8m0 their classes from type/; string
// std::string. The packed types (u1, u2, u3, u4, u6, i4, nf4, f4e2m1) have no storage type of
// their own: their buffers hold several elements per byte (type/packed.hpp). Their value_type is
// the type of one element once unpacked (uint8_t, int8_t for i4, nfloat4, float4_e2m1) and
// `packed` is true, so a kernel over value_type must read them with element::read_packed.
//
// Dispatch: dispatch_element_type<Ts...>(type, f) calls f.template operator()<T>() with the
// storage type T of `type` when `type` is one of Ts and returns true; otherwise it returns false
// without calling f. dispatch_element_code does the same with the code itself
// (f.template operator()<Type_t>()), for kernels that need it (packed types). Results travel
// through what f captures:
//
//   bool done = dispatch_element_type<Type_t::f32, Type_t::i32>(type, [&]<class T>() {
//       relu(in.data<const T>(), out.data<T>(), count);
//   });

#include <cstdint>
#include <string>
#include <utility>

#include "quorvix/base/element_type.hpp"
#include "quorvix/base/type/bfloat16.hpp"
#include "quorvix/base/type/float16.hpp"
#include "quorvix/base/type/float4_e2m1.hpp"
#include "quorvix/base/type/float8_e4m3.hpp"
#include "quorvix/base/type/float8_e5m2.hpp"
#include "quorvix/base/type/float8_e8m0.hpp"
#include "quorvix/base/type/nfloat4.hpp"

namespace qx {
namespace element {

template <Type_t ET>
struct element_type_traits;

#define QX_ELEMENT_TRAIT(CODE, VALUE_TYPE, PACKED)      \
    template <>                                         \
    struct element_type_traits<Type_t::CODE> {          \
        using value_type = VALUE_TYPE;                  \
        static constexpr bool packed = PACKED;          \
    };

QX_ELEMENT_TRAIT(boolean, char, false)
QX_ELEMENT_TRAIT(bf16, bfloat16, false)
QX_ELEMENT_TRAIT(f16, float16, false)
QX_ELEMENT_TRAIT(f32, float, false)
QX_ELEMENT_TRAIT(f64, double, false)
QX_ELEMENT_TRAIT(i4, int8_t, true)
QX_ELEMENT_TRAIT(i8, int8_t, false)
QX_ELEMENT_TRAIT(i16, int16_t, false)
QX_ELEMENT_TRAIT(i32, int32_t, false)
QX_ELEMENT_TRAIT(i64, int64_t, false)
QX_ELEMENT_TRAIT(u1, uint8_t, true)
QX_ELEMENT_TRAIT(u2, uint8_t, true)
QX_ELEMENT_TRAIT(u3, uint8_t, true)
QX_ELEMENT_TRAIT(u4, uint8_t, true)
QX_ELEMENT_TRAIT(u6, uint8_t, true)
QX_ELEMENT_TRAIT(u8, uint8_t, false)
QX_ELEMENT_TRAIT(u16, uint16_t, false)
QX_ELEMENT_TRAIT(u32, uint32_t, false)
QX_ELEMENT_TRAIT(u64, uint64_t, false)
QX_ELEMENT_TRAIT(nf4, nfloat4, true)
QX_ELEMENT_TRAIT(f8e4m3, float8_e4m3, false)
QX_ELEMENT_TRAIT(f8e5m2, float8_e5m2, false)
QX_ELEMENT_TRAIT(string, std::string, false)
QX_ELEMENT_TRAIT(f4e2m1, float4_e2m1, true)
QX_ELEMENT_TRAIT(f8e8m0, float8_e8m0, false)

#undef QX_ELEMENT_TRAIT

template <Type_t ET>
using fundamental_type_for = typename element_type_traits<ET>::value_type;

// Lists of codes for the common kernel families.
template <Type_t... Ts>
struct type_list {};

using real_types = type_list<Type_t::f32, Type_t::f16, Type_t::bf16, Type_t::f64>;
using integral_types = type_list<Type_t::i8,
                                 Type_t::i16,
                                 Type_t::i32,
                                 Type_t::i64,
                                 Type_t::u8,
                                 Type_t::u16,
                                 Type_t::u32,
                                 Type_t::u64>;
// Every type with a byte-addressable numeric storage type (not boolean, packed or string).
using numeric_types = type_list<Type_t::f32,
                                Type_t::f16,
                                Type_t::bf16,
                                Type_t::f64,
                                Type_t::i8,
                                Type_t::i16,
                                Type_t::i32,
                                Type_t::i64,
                                Type_t::u8,
                                Type_t::u16,
                                Type_t::u32,
                                Type_t::u64>;

}  // namespace element

template <element::Type_t... Ts, class F>
bool dispatch_element_type(element::Type type, F&& f) {
    return ((type == Ts ? (f.template operator()<element::fundamental_type_for<Ts>>(), true) : false) ||
            ...);
}

template <element::Type_t... Ts, class F>
bool dispatch_element_type(element::type_list<Ts...>, element::Type type, F&& f) {
    return dispatch_element_type<Ts...>(type, std::forward<F>(f));
}

template <element::Type_t... Ts, class F>
bool dispatch_element_code(element::Type type, F&& f) {
    return ((type == Ts ? (f.template operator()<Ts>(), true) : false) || ...);
}

template <element::Type_t... Ts, class F>
bool dispatch_element_code(element::type_list<Ts...>, element::Type type, F&& f) {
    return dispatch_element_code<Ts...>(type, std::forward<F>(f));
}

}  // namespace qx
