#pragma once
// The float rows of normalization.cpp per instruction set (normalization_*.cpp, each compiling
// normalization_lanes.inl over its own vector width); normalization.cpp chooses one.

#include <cstddef>

namespace qx::kernels {

// The sums of a row's values minus `shift` and of their squares.
struct RowSums {
    double sum = 0, squares = 0;
};

// The form every unit defines: row_sums over x[0, n); affine_row writing
// out[k] = (in[k] - shift - offset) * scale * gamma[k % period] + beta[k % period] (beta null: 0).
#define QX_NORMALIZATION_ROWS                                                                                  \
    RowSums row_sums(const float* x, size_t n, float shift);                                                  \
    void affine_row(const float* in, float* out, size_t n, float shift, float offset, float scale,            \
                    const float* gamma, const float* beta, size_t period);

namespace baseline {
QX_NORMALIZATION_ROWS
}
namespace avx2 {
QX_NORMALIZATION_ROWS
}
namespace avx512 {
QX_NORMALIZATION_ROWS
}

#undef QX_NORMALIZATION_ROWS

}  // namespace qx::kernels
