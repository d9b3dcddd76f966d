#pragma once
// Conversion of element buffers between element types, shared by constants, tensors and the
// Convert operation.
//
// Rules (docs/element-types.md lists them with examples):
// - Values pass through int64/uint64 (integer and boolean sources) or double (real sources),
//   so every conversion rounds at most once.
// - Real targets round to nearest even with each format's overflow rule (see the headers
//   under type/); an integer beyond 2^53 reaches narrow real targets through a round-to-odd
//   double, which keeps that single rounding exact.
// - Integer targets, packed ones included, saturate to their range: a real value is truncated
//   toward zero first (like static_cast), NaN becomes 0; an integer value is clamped.
// - boolean targets are value != 0 (NaN gives true); boolean sources read any non-zero byte
//   as 1 and write 0 or 1.
// - Packed buffers (u1, u2, u3, u4, u6, i4, nf4, f4e2m1) start at bit 0 and follow
//   type/packed.hpp; a packed destination's unused high bits in the last byte are cleared.
// dynamic and string are refused with qx::Exception.

#include <cstddef>
#include <vector>

#include "quorvix/base/element_type.hpp"

namespace qx {
namespace element {

void convert_elements(const void* src, Type src_type, void* dst, Type dst_type, size_t count);

// `count` elements of `src` as T: bool, float, double, int8_t..int64_t, uint8_t..uint64_t,
// float16 or bfloat16 (the instantiations the library provides).
template <class T>
std::vector<T> cast_elements(const void* src, Type src_type, size_t count);

}  // namespace element
}  // namespace qx
