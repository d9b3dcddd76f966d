// The product's blocks over panels with AVX2 and FMA (panels of 16 columns, blocks of 6 rows: 12
// sums in registers), and the transpose of a product's result. gemm.cpp and convolution.cpp call
// in here only where the processor has the instructions.

#include <utility>

#include "gemm_panels.hpp"

#if defined(__x86_64__) || defined(__i386__)

#include "isa/simd_avx2.inl"
#include "isa/simd_vector.inl"

namespace qx::kernels::panels {

namespace {

constexpr Kernel kernel = avx2;
// A single row sums in the panel's two chains, as it always has here: four would give other bits.
constexpr bool one_row_in_four_chains = false;

#include "gemm_panels_lanes.inl"

}  // namespace

void block_avx2(const Block& job) {
    run_block(job);
}

void stream_avx2(const Block& job) {
    run_stream(job);
}

void transpose_avx2(const float* in, size_t ld_in, size_t rows, size_t cols, float* out, size_t ld_out) {
    const size_t whole_rows = rows / lanes * lanes, whole_cols = cols / lanes * lanes;
    for (size_t j = 0; j < whole_cols; j += lanes) {
        for (size_t i = 0; i < whole_rows; i += lanes) {
            vf r[lanes];
            for (size_t k = 0; k < lanes; ++k)
                r[k] = vload(in + (i + k) * ld_in + j);
            transpose(r);
            for (size_t k = 0; k < lanes; ++k)
                vstore(out + (j + k) * ld_out + i, r[k]);
        }
        for (size_t c = j; c < j + lanes; ++c)
            for (size_t i = whole_rows; i < rows; ++i)
                out[c * ld_out + i] = in[i * ld_in + c];
    }
    for (size_t c = whole_cols; c < cols; ++c)
        for (size_t i = 0; i < rows; ++i)
            out[c * ld_out + i] = in[i * ld_in + c];
}

}  // namespace qx::kernels::panels

#include "isa/simd_end.inl"

#else

namespace qx::kernels::panels {
void block_avx2(const Block&) {}
void stream_avx2(const Block&) {}
void transpose_avx2(const float*, size_t, size_t, size_t, float*, size_t) {}
}  // namespace qx::kernels::panels

#endif
