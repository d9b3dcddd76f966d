#pragma once
// The one matrix-product kernel of the core: MatMul, Convolution and its backward data pass all
// call it, so a faster implementation replaces it here alone.

#include <cstddef>

namespace qx::reference {

// C = op(A) * op(B), row-major: op(A) is M x K, op(B) is K x N, C is M x N with row stride ldc.
// A is stored M x K (lda >= K), or K x M when trans_a (lda >= M); B is stored K x N (ldb >= N),
// or N x K when trans_b (ldb >= K). C is overwritten. Instantiated for float, double, int32_t and
// int64_t.
template <class T>
void gemm(bool trans_a,
          bool trans_b,
          size_t M,
          size_t N,
          size_t K,
          const T* A,
          size_t lda,
          const T* B,
          size_t ldb,
          T* C,
          size_t ldc);

}  // namespace qx::reference
