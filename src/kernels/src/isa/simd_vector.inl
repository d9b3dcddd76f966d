// The kernels' vector vocabulary for the unit's set, the one a lanes file writes in. A unit names
// the set first (simd_avx2.inl, simd_avx512.inl, or QX_ISA and QX_LANE_BYTES alone for the
// four-lane baseline) and includes this at file scope: it opens the set's region (simd_begin.inl;
// the unit closes it with simd_end.inl) and declares, in an anonymous namespace of qx::kernels
// (each unit's own copy; no include guard):
// - vf, vi and vu, the compiler's vectors of QX_LANE_BYTES of float, int32 and uint32, and
//   `lanes`, the floats of a vf. vf is the intrinsics' own type: GCC's __m128, __m256 and __m512
//   are such vectors, and like them vf may alias other types;
// - the helpers and formulas of quorvix/kernels/simd_lanes.inl and simd_formulas.inl (exp, tanh,
//   erf, ... over vf);
// - vload and vstore, and with AVX2 or AVX-512 the rest of the primitives (simd_vector_avx2.inl,
//   simd_vector_avx512.inl: loads and stores of n lanes, fused multiply-adds, broadcasts, sums,
//   the pooling rule, transposes) and the epilogue's steps (simd_vector_epilogue.inl).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if QX_LANE_BYTES > 16
#include <immintrin.h>

#include "quorvix/kernels/epilogue.hpp"
#endif

#include "simd_begin.inl"

namespace qx::kernels {

namespace {

using vf = float __attribute__((vector_size(QX_LANE_BYTES), __may_alias__));
using vi = int32_t __attribute__((vector_size(QX_LANE_BYTES)));
using vu = uint32_t __attribute__((vector_size(QX_LANE_BYTES)));
constexpr size_t lanes = sizeof(vf) / sizeof(float);

#include "quorvix/kernels/simd_lanes.inl"
#include "quorvix/kernels/simd_formulas.inl"

#if QX_LANE_BYTES == 64
#include "simd_vector_avx512.inl"
#elif QX_LANE_BYTES == 32
#include "simd_vector_avx2.inl"
#else
inline vf vload(const float* p) {
    vf v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void vstore(float* p, vf v) { std::memcpy(p, &v, sizeof v); }
#endif

}  // namespace

}  // namespace qx::kernels
