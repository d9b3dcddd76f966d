// normalization_rows.hpp's rows for one vector width, in the unit that defines QX_NORM_ISA,
// QX_NORM_TARGET (null for the baseline) and QX_NORM_LANE_BYTES.

#include <algorithm>
#include <cstring>

#include "normalization_rows.hpp"

#define QX_NORM_PRAGMA(text) _Pragma(#text)
#define QX_NORM_EXPANDED_PRAGMA(text) QX_NORM_PRAGMA(text)

#ifdef QX_NORM_TARGET
#pragma GCC push_options
QX_NORM_EXPANDED_PRAGMA(GCC target(QX_NORM_TARGET))
#endif

namespace qx::kernels::QX_NORM_ISA {

namespace {

using vf = float __attribute__((vector_size(QX_NORM_LANE_BYTES)));
constexpr size_t lanes = QX_NORM_LANE_BYTES / sizeof(float);

inline vf load(const float* p) {
    vf v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline float lane_sum(vf v) {
    float sum = 0;
    for (size_t i = 0; i < lanes; ++i)
        sum += v[i];
    return sum;
}

// Float sums over blocks short enough to stay exact to a few units in the last place, the blocks
// added in double.
constexpr size_t block = 256;

}  // namespace

RowSums row_sums(const float* x, size_t n, float shift) {
    RowSums total;
    for (size_t k0 = 0; k0 < n; k0 += block) {
        const size_t end = std::min(n, k0 + block);
        vf s0{}, s1{}, q0{}, q1{};
        size_t k = k0;
        for (; k + 2 * lanes <= end; k += 2 * lanes) {
            const vf a = load(x + k) - shift, b = load(x + k + lanes) - shift;
            s0 += a;
            s1 += b;
            q0 += a * a;
            q1 += b * b;
        }
        total.sum += static_cast<double>(lane_sum(s0 + s1));
        total.squares += static_cast<double>(lane_sum(q0 + q1));
        for (; k < end; ++k) {
            const double v = static_cast<double>(x[k] - shift);
            total.sum += v;
            total.squares += v * v;
        }
    }
    return total;
}

void affine_row(const float* in, float* out, size_t n, float shift, float offset, float scale, const float* gamma,
                const float* beta, size_t period) {
    for (size_t k0 = 0; k0 < n; k0 += period) {
        size_t j = 0;
        for (; j + lanes <= period; j += lanes) {
            const vf g = load(gamma + j), b = beta ? load(beta + j) : vf{};
            const vf v = (load(in + k0 + j) - shift - offset) * scale * g + b;
            std::memcpy(out + k0 + j, &v, sizeof v);
        }
        for (; j < period; ++j)
            out[k0 + j] = (in[k0 + j] - shift - offset) * scale * gamma[j] + (beta ? beta[j] : 0.0f);
    }
}

}  // namespace qx::kernels::QX_NORM_ISA

#ifdef QX_NORM_TARGET
#pragma GCC pop_options
#endif
