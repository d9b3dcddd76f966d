#include "quorvix/reference/gemm.hpp"

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace qx::reference {

namespace {

// Tiles that keep a block of B in the second-level cache while every row of A passes over it.
constexpr size_t k_block = 128;
constexpr size_t n_block = 512;

// C[rows, n0:n0+nb] += A[rows, k0:k0+kb] * B[k0:k0+kb, n0:n0+nb] for up to four rows at once,
// so each loaded row of B serves four rows of C. `a(i, k)` reads op(A).
template <class T, class ReadA>
void update_rows(size_t i0, size_t rows, size_t k0, size_t kb, size_t n0, size_t nb, const ReadA& a, const T* B,
                 size_t ldb, T* C, size_t ldc) {
    T* c0 = C + i0 * ldc + n0;
    T* c1 = c0 + ldc;
    T* c2 = c1 + ldc;
    T* c3 = c2 + ldc;
    for (size_t k = k0; k < k0 + kb; ++k) {
        const T* b = B + k * ldb + n0;
        const T a0 = a(i0, k);
        if (rows == 4) {
            const T a1 = a(i0 + 1, k), a2 = a(i0 + 2, k), a3 = a(i0 + 3, k);
            for (size_t n = 0; n < nb; ++n) {
                const T bn = b[n];
                c0[n] += a0 * bn;
                c1[n] += a1 * bn;
                c2[n] += a2 * bn;
                c3[n] += a3 * bn;
            }
        } else {
            for (size_t r = 0; r < rows; ++r) {
                T* c = C + (i0 + r) * ldc + n0;
                const T ar = a(i0 + r, k);
                for (size_t n = 0; n < nb; ++n)
                    c[n] += ar * b[n];
            }
        }
    }
}

template <class T, class ReadA>
void gemm_rows(size_t M, size_t N, size_t K, const ReadA& a, const T* B, size_t ldb, T* C, size_t ldc) {
    for (size_t i = 0; i < M; ++i)
        std::fill_n(C + i * ldc, N, T(0));
    for (size_t n0 = 0; n0 < N; n0 += n_block) {
        const size_t nb = std::min(n_block, N - n0);
        for (size_t k0 = 0; k0 < K; k0 += k_block) {
            const size_t kb = std::min(k_block, K - k0);
            for (size_t i0 = 0; i0 < M; i0 += 4)
                update_rows(i0, std::min<size_t>(4, M - i0), k0, kb, n0, nb, a, B, ldb, C, ldc);
        }
    }
}

template <class T>
void gemm_impl(bool trans_a, bool trans_b, size_t M, size_t N, size_t K, const T* A, size_t lda, const T* B,
               size_t ldb, T* C, size_t ldc) {
    // The inner loop runs along rows of B; a transposed B is copied once into that layout.
    std::vector<T> packed;
    if (trans_b) {
        packed.resize(K * N);
        for (size_t n = 0; n < N; ++n)
            for (size_t k = 0; k < K; ++k)
                packed[k * N + n] = B[n * ldb + k];
        B = packed.data();
        ldb = N;
    }
    if (trans_a)
        gemm_rows(M, N, K, [A, lda](size_t i, size_t k) { return A[k * lda + i]; }, B, ldb, C, ldc);
    else
        gemm_rows(M, N, K, [A, lda](size_t i, size_t k) { return A[i * lda + k]; }, B, ldb, C, ldc);
}

}  // namespace

template <class T>
void gemm(bool trans_a, bool trans_b, size_t M, size_t N, size_t K, const T* A, size_t lda, const T* B, size_t ldb,
          T* C, size_t ldc) {
    if constexpr (std::is_integral_v<T>) {
        // Integers wrap around like numpy's: unsigned arithmetic has the same bits without overflow.
        using U = std::make_unsigned_t<T>;
        gemm_impl(trans_a, trans_b, M, N, K, reinterpret_cast<const U*>(A), lda, reinterpret_cast<const U*>(B), ldb,
                  reinterpret_cast<U*>(C), ldc);
    } else {
        gemm_impl(trans_a, trans_b, M, N, K, A, lda, B, ldb, C, ldc);
    }
}

template void gemm<float>(bool, bool, size_t, size_t, size_t, const float*, size_t, const float*, size_t, float*, size_t);
template void gemm<double>(bool, bool, size_t, size_t, size_t, const double*, size_t, const double*, size_t, double*,
                           size_t);
template void gemm<int32_t>(bool, bool, size_t, size_t, size_t, const int32_t*, size_t, const int32_t*, size_t,
                            int32_t*, size_t);
template void gemm<int64_t>(bool, bool, size_t, size_t, size_t, const int64_t*, size_t, const int64_t*, size_t,
                            int64_t*, size_t);

}  // namespace qx::reference
