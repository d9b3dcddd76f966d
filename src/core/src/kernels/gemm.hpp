#pragma once
// The fast matrix product: f32 and f64 through the BLAS, called single-threaded on tiles that run
// in parallel; integers through the reference loops on the same tiles. Operands and results are
// laid out as reference::gemm has them, which stays the oracle.
//
// Each takes an epilogue (epilogue.hpp), applied to every tile of C as soon as it is computed:
// a bias per column of C (bias_per_row: per row) and an activation.

#include <cstddef>

#include "epilogue.hpp"

namespace qx::kernels {

// op(A) is M x K, op(B) is K x N, C is M x N; leading dimensions as in reference::gemm.
struct GemmShape {
    bool trans_a = false;
    bool trans_b = false;
    size_t M = 0, N = 0, K = 0;
    size_t lda = 0, ldb = 0, ldc = 0;
};

// C = epilogue(op(A) * op(B)), C overwritten. Instantiated for float, double, int32_t and int64_t.
template <class T>
void gemm(const GemmShape& shape, const T* A, const T* B, T* C, const Epilogue<T>& epilogue = {});

// The product of `count` operand sets of one shape: C[i] = op(A[i]) * op(B[i]), split over the
// threads across the set and within each product.
template <class T>
void gemm_batch(const GemmShape& shape,
                size_t count,
                const T* const* A,
                const T* const* B,
                T* const* C,
                const Epilogue<T>& epilogue = {});

// The product on the calling thread alone, for callers that are parallel themselves.
template <class T>
void gemm_serial(const GemmShape& shape, const T* A, const T* B, T* C, const Epilogue<T>& epilogue = {});

}  // namespace qx::kernels
