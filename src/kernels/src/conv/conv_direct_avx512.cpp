// The direct convolution with AVX-512: sixteen outputs per vector, the block's eight channels in
// one pass. convolution.cpp calls in here only where the processor has the instructions.

#include "conv_direct.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include "isa/simd_avx512.inl"
#include "isa/simd_vector.inl"

namespace qx::kernels::direct {

namespace {

// Lanes 0 .. 7 the top row's columns, 8 .. 15 the bottom row's: already in order.
inline void split_columns(vf top, vf bottom, vf& even, vf& odd) {
    even = _mm512_permutex2var_ps(top, _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30), bottom);
    odd = _mm512_permutex2var_ps(top, _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31), bottom);
}
inline vf in_order(vf v) {
    return v;
}

// Lanes [begin, end) from src[0 .. end - begin), the others zero.
inline vf load_into(const float* src, size_t begin, size_t end) {
    return _mm512_maskz_expandloadu_ps(static_cast<__mmask16>(first(end) & ~first(begin)), src);
}

// src[offsets[i]] for the first n lanes whose offset is not negative, the others zero.
inline vf gather_inside(const float* src, const int32_t* offsets, size_t n) {
    const __m512i at = _mm512_maskz_loadu_epi32(first(n), offsets);
    const __mmask16 inside = _mm512_mask_cmpge_epi32_mask(first(n), at, _mm512_setzero_si512());
    return _mm512_mask_i32gather_ps(_mm512_setzero_ps(), inside, at, src, 4);
}

#include "conv_direct_lanes.inl"

}  // namespace

void row_avx512(const RowJob& job) {
    row_any_width(job);
}

void pad_rows_avx512(const PadRows& job) {
    pad_rows(job);
}

void gather_rows_avx512(const GatherRows& job) {
    gather_rows(job);
}

void every_second_avx512(const float* src, size_t count, float* dst) {
    every_second(src, count, dst);
}

void window_rows_avx512(const float* src, size_t src_step, size_t stride, size_t rows, size_t lo, size_t hi,
                        size_t width, float* dst) {
    window_rows(src, src_step, stride, rows, lo, hi, width, dst);
}

}  // namespace qx::kernels::direct

#include "isa/simd_end.inl"

#else

namespace qx::kernels::direct {
void row_avx512(const RowJob&) {}
void pad_rows_avx512(const PadRows&) {}
void gather_rows_avx512(const GatherRows&) {}
void every_second_avx512(const float*, size_t, float*) {}
void window_rows_avx512(const float*, size_t, size_t, size_t, size_t, size_t, size_t, float*) {}
}  // namespace qx::kernels::direct

#endif
