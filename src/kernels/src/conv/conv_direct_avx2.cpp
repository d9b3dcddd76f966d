// The direct convolution with AVX2 and FMA: eight outputs per vector, the block's channels in two
// passes of four where the sums of all eight would not fit the sixteen registers. convolution.cpp
// calls in here only where the processor has the instructions.

#include "conv_direct.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include "isa/simd_avx2.inl"
#include "isa/simd_vector.inl"

namespace qx::kernels::direct {

namespace {

// Within each 128-bit half two of the top row's columns, then two of the bottom row's.
inline void split_columns(vf top, vf bottom, vf& even, vf& odd) {
    even = _mm256_shuffle_ps(top, bottom, _MM_SHUFFLE(2, 0, 2, 0));
    odd = _mm256_shuffle_ps(top, bottom, _MM_SHUFFLE(3, 1, 3, 1));
}
// The permute of 64-bit pairs 0, 2, 1, 3 puts the top row's four first.
inline vf in_order(vf v) {
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), _MM_SHUFFLE(3, 1, 2, 0)));
}

// Lanes [begin, end) from src[0 .. end - begin), the others zero.
inline vf load_into(const float* src, size_t begin, size_t end) {
    const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i from = _mm256_sub_epi32(index, _mm256_set1_epi32(static_cast<int32_t>(begin)));
    const vf moved = _mm256_permutevar8x32_ps(vload_n(src, end - begin), from);
    return _mm256_and_ps(moved, _mm256_castsi256_ps(_mm256_andnot_si256(first(begin), first(end))));
}

// src[offsets[i]] for the first n lanes whose offset is not negative, the others zero.
inline vf gather_inside(const float* src, const int32_t* offsets, size_t n) {
    const __m256i at = _mm256_maskload_epi32(reinterpret_cast<const int*>(offsets), first(n));
    const __m256i inside = _mm256_and_si256(first(n), _mm256_cmpgt_epi32(at, _mm256_set1_epi32(-1)));
    return _mm256_mask_i32gather_ps(_mm256_setzero_ps(), src, at, _mm256_castsi256_ps(inside), 4);
}

#include "conv_direct_lanes.inl"

}  // namespace

void row_avx2(const RowJob& job) {
    row_any_width(job);
}

void pad_rows_avx2(const PadRows& job) {
    pad_rows(job);
}

void gather_rows_avx2(const GatherRows& job) {
    gather_rows(job);
}

void every_second_avx2(const float* src, size_t count, float* dst) {
    every_second(src, count, dst);
}

void window_rows_avx2(const float* src, size_t src_step, size_t stride, size_t rows, size_t lo, size_t hi,
                      size_t width, float* dst) {
    window_rows(src, src_step, stride, rows, lo, hi, width, dst);
}

}  // namespace qx::kernels::direct

#include "isa/simd_end.inl"

#else

namespace qx::kernels::direct {
void row_avx2(const RowJob&) {}
void pad_rows_avx2(const PadRows&) {}
void gather_rows_avx2(const GatherRows&) {}
void every_second_avx2(const float*, size_t, float*) {}
void window_rows_avx2(const float*, size_t, size_t, size_t, size_t, size_t, size_t, float*) {}
}  // namespace qx::kernels::direct

#endif
