#pragma once
// The fast matrix product: f32 and f64 through the BLAS, called single-threaded on tiles that run
// in parallel; integers through the reference loops on the same tiles. Operands and results are
// laid out as reference::gemm has them, which stays the oracle.
//
// Each takes an epilogue (epilogue.hpp), applied to every tile of C as soon as it is computed:
// a bias per column of C (bias_per_row: per row) and an activation.
//
// On processors with AVX2 and FMA, f32 products with enough rows run a kernel of our own over B
// laid out in column panels and A copied per block of rows, K taken in cache-sized ranges. A
// caller that multiplies by the same B many times (the weights of a compiled model) lays it out
// once and passes it with every call; then every f32 product takes that kernel, one row (a
// single input) included, a few rows streaming each panel once:
//
//   auto prepared = kernels::prepare_b(shape, weights);      // once; null without AVX2
//   kernels::gemm(shape, x, weights, y, epilogue, prepared.get());
//
// Instruction sets: the panel kernel has an AVX-512 form (panels of 32 columns) and an AVX2 with
// FMA one (16), chosen at run time (cpu_features.hpp); otherwise the BLAS, which picks its own
// for the processor; integers are portable C++.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "quorvix/kernels/epilogue.hpp"

namespace qx::kernels {

// op(A) is M x K, op(B) is K x N, C is M x N; leading dimensions as in reference::gemm.
struct GemmShape {
    bool trans_a = false;
    bool trans_b = false;
    size_t M = 0, N = 0, K = 0;
    size_t lda = 0, ldb = 0, ldc = 0;
};

// Storage for prepared panels: from a cache line, so that the kernel's full-width vector loads of
// a panel never straddle two lines (the heap's large blocks start 16 bytes into a page); blocks of
// 2 MB and more on the system's 2 MB pages where it grants them (see allocate_panels).
void* allocate_panels(size_t bytes);
void free_panels(void* panels, size_t bytes);

template <class T>
struct PanelAllocator {
    using value_type = T;
    PanelAllocator() = default;
    template <class U>
    PanelAllocator(const PanelAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(allocate_panels(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { free_panels(p, n * sizeof(T)); }
    // Elements are left unset, not zeroed: the layout writes every one, on the threads that lay
    // the panels out, and zeroing the whole first would make it resident at once, beside B.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    friend bool operator==(const PanelAllocator&, const PanelAllocator&) { return true; }
};

// op(B) of a shape (its K, N, trans_b and ldb) in the panels of the f32 kernel. Immutable once
// made: any number of threads may use one at a time.
class PreparedB {
public:
    PreparedB(const GemmShape& shape, const float* B);
    // The same layout, handing B's pages back to the system as they are read (B reads as zeros
    // after): for a B that nothing else reads again and whose memory is its own.
    enum Consume { consume };
    PreparedB(const GemmShape& shape, float* B, Consume);

    // Whether op(B) of `shape` has the size of this one.
    bool matches(const GemmShape& shape) const { return shape.K == m_K && shape.N == m_N; }
    const float* data() const { return m_panels.data(); }
    // Columns per panel: the kernel's it was made for.
    size_t width() const { return m_width; }
    size_t K() const { return m_K; }
    size_t N() const { return m_N; }

private:
    size_t m_K, m_N, m_width;
    std::vector<float, PanelAllocator<float>> m_panels;
};

// op(A) of a shape (its M, K, trans_a and lda) in the row blocks of the f32 kernel, for a caller
// that multiplies the same A by many B on one thread each (the filters of a convolution by its
// tiles of data): gemm_serial then reads it instead of copying A on every call.
class PreparedA {
public:
    PreparedA(const GemmShape& shape, const float* A);
    // Room for op(A) of `shape`, laid out later piece by piece with fill(): for callers that lay
    // out their own rows on their own threads.
    explicit PreparedA(const GemmShape& shape);
    // Lays out rows [m0, m0 + count) of op(A) (m0 a multiple of rows()), A as `shape` describes
    // it, over the columns [k0, k0 + depth) of op(A) (k0 a multiple of depth_step(); the range
    // grows to whole steps and stops at K). Threads may fill disjoint rows or ranges at once.
    void fill(const GemmShape& shape, const float* A, size_t m0, size_t count, size_t k0 = 0,
              size_t depth = SIZE_MAX);

    // Whether op(A) of `shape` is rows [first_row, first_row + M) of this one, first_row a
    // multiple of rows().
    bool matches(const GemmShape& shape, size_t first_row = 0) const {
        return shape.K == m_K && first_row % m_rows == 0 && first_row + shape.M <= m_M;
    }
    // Rows [m, ...) of the range of K from k0 on (m a multiple of rows(), k0 of the kernel's range).
    const float* at(size_t m, size_t k0, size_t depth) const { return m_blocks.get() + k0 * m_rounded + m * depth; }
    // The same, for a caller that writes its rows there itself (row i of the block and column k0 +
    // k at [k * rows() + i]) instead of through fill().
    float* at(size_t m, size_t k0, size_t depth) { return m_blocks.get() + k0 * m_rounded + m * depth; }
    // Rows per block: the kernel's it was made for.
    size_t rows() const { return m_rows; }
    // The columns of op(A) that the kernel takes at a time: fill() starts its ranges at multiples.
    static size_t depth_step();
    // Writes op(A) back, M x K row-major: the values laid out, bit for bit.
    void unpack(float* A) const;

private:
    size_t m_M, m_K, m_rows, m_rounded;
    // Left unset until filled: the rows past M in the last block are never read, and zeroing the
    // whole on the caller's thread before the threads lay it out held them all (1 MB per call).
    std::unique_ptr<float[]> m_blocks;
};

// op(A) laid out for the f32 kernel, or null where that kernel never runs (no AVX2 and FMA).
std::shared_ptr<const PreparedA> prepare_a(const GemmShape& shape, const float* A);

// op(B) laid out for the f32 kernel, or null where that kernel never runs (no AVX2 and FMA).
// The result serves products of any M and A; M only picks the panels' width: a single row (M 1) of
// few columns gets narrower panels, which suit that row best. M 0 stands for rows not yet known.
std::shared_ptr<const PreparedB> prepare_b(const GemmShape& shape, const float* B);

// prepare_b that lets B's memory go as the layout reads it (PreparedB::consume), so that B and its
// panels never live whole at once. B is spent: it reads as zeros, or anything, afterwards.
std::shared_ptr<const PreparedB> prepare_b_consuming(const GemmShape& shape, float* B);

// Whether gemm() on a product of `shape` runs the kernel over a PreparedB when given one (one
// row to some hundreds; not where the panels would leave most lanes empty, but for a single row
// of few columns, on the panels prepare_b lays out for that shape): a caller that holds
// the prepared form may then let B go and pass B as null. With B null, gemm() reads the prepared
// form for any number of rows.
bool reads_prepared_alone(const GemmShape& shape);

// Whether `shape` is a single row of few columns (more than half of AVX2's panel width, at most
// all of it), which prepare_b lays out in narrower panels than other products of the same B. The
// BLAS's own matrix-vector product keeps up on up to eight columns.
bool narrow_row(const GemmShape& shape);

// Writes op(B) of `shape` (its K, N, trans_b and ldb) back from its panels: the same values, bit
// for bit, for a caller that let B go and is asked for it again.
void unpack_b(const PreparedB& prepared, const GemmShape& shape, float* B);

// C = epilogue(op(A) * op(B)), C overwritten. Instantiated for float, double, int32_t and int64_t.
// `prepared`, when given, must come from prepare_b on this B (only f32 uses it); B may then be
// null.
template <class T>
void gemm(const GemmShape& shape,
          const T* A,
          const T* B,
          T* C,
          const Epilogue<T>& epilogue = {},
          const PreparedB* prepared = nullptr);

// The product of `count` operand sets of one shape: C[i] = op(A[i]) * op(B[i]), split over the
// threads across the set and within each product. An epilogue's residual only with one set.
template <class T>
void gemm_batch(const GemmShape& shape,
                size_t count,
                const T* const* A,
                const T* const* B,
                T* const* C,
                const Epilogue<T>& epilogue = {});

// The product on the calling thread alone, for callers that are parallel themselves. f32 with
// enough rows lays B out in panels in the thread's scratch memory. `prepared_a`, when given, must
// come from prepare_a on a matrix whose rows [first_row, first_row + M) are this A (only f32 uses
// it).
template <class T>
void gemm_serial(const GemmShape& shape,
                 const T* A,
                 const T* B,
                 T* C,
                 const Epilogue<T>& epilogue = {},
                 const PreparedA* prepared_a = nullptr,
                 size_t first_row = 0);

namespace detail {

// The algorithms gemm() chooses from for f32, so that tests can check each against the reference.
enum class GemmAlgorithm { automatic, blas, panels };

// gemm() with the algorithm forced (panels only where has_avx2_fma()). The panels read A from
// `prepared_a` when given (from prepare_a or a PreparedA on this A): a product of few rows split
// over the threads by its columns then lays A out once instead of once per piece.
void gemm(const GemmShape& shape,
          const float* A,
          const float* B,
          float* C,
          const Epilogue<float>& epilogue,
          const PreparedB* prepared,
          GemmAlgorithm algorithm,
          const PreparedA* prepared_a = nullptr);

// Columns [n0, n0 + shape.N) of the product by a prepared op(B) on the calling thread, for callers
// that split the columns over the threads themselves; n0 is a multiple of prepared.width(), the
// epilogue's bias is that of the first of these columns, and C (ldc apart) receives them alone.
// `prepared_a`, when given, holds op(A) as rows [first_row, first_row + M) of it. The product
// reads rows [k0, k0 + shape.K) of op(B): a caller that splits K sums the products itself.
void gemm_serial_columns(const GemmShape& shape,
                         const float* A,
                         const PreparedB& prepared,
                         size_t n0,
                         float* C,
                         const Epilogue<float>& epilogue,
                         const PreparedA* prepared_a = nullptr,
                         size_t first_row = 0,
                         size_t k0 = 0);

}  // namespace detail

}  // namespace qx::kernels
