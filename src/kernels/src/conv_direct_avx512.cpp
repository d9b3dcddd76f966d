// The direct convolution with AVX-512: sixteen outputs per vector, the block's eight channels in
// one pass. convolution.cpp calls in here only where the processor has the instructions.

// GCC 12 takes the undefined passthrough of the AVX-512 max and min for an uninitialised read.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <cstdint>

#include "conv_direct.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// Every function below is compiled for these instructions (clang spells the pragma otherwise).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2,fma")
#endif

namespace qx::kernels::direct {

namespace {
#include "vector_avx512.inl"

// Lanes 0 .. 7 the top row's columns, 8 .. 15 the bottom row's: already in order.
inline void split_columns(V top, V bottom, V& even, V& odd) {
    even = _mm512_permutex2var_ps(top, _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30), bottom);
    odd = _mm512_permutex2var_ps(top, _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31), bottom);
}
inline V in_order(V v) {
    return v;
}

#include "conv_direct_lanes.inl"
}  // namespace

void row_avx512(const RowJob& job) {
    row_any_width(job);
}

void pad_avx512(const float* src, size_t lo, size_t hi, size_t length, float* dst) {
    pad(src, lo, hi, length, dst);
}

}  // namespace qx::kernels::direct

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#else

namespace qx::kernels::direct {
void row_avx512(const RowJob&) {}
void pad_avx512(const float*, size_t, size_t, size_t, float*) {}
}  // namespace qx::kernels::direct

#endif
