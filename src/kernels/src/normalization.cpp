#include "quorvix/kernels/normalization.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quorvix/core/parallel.hpp"

namespace qx::kernels {

namespace {

// Two doubles: one SSE2 register, so that the accumulators stay in registers.
using d2 = double __attribute__((vector_size(16)));
using f2 = float __attribute__((vector_size(8)));

inline d2 load2(const float* p) {
    f2 v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_convertvector(v, d2);
}

inline d2 load2(const double* p) {
    d2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store2(float* p, d2 v) {
    const f2 f = __builtin_convertvector(v, f2);
    std::memcpy(p, &f, sizeof f);
}

inline void store2(double* p, d2 v) {
    std::memcpy(p, &v, sizeof v);
}

struct RowStats {
    double mean = 0, scale = 1;
};

// Two independent pairs of accumulators hide the latency of the additions.
template <class T>
RowStats row_stats(const T* x, size_t n, bool normalize_variance, double eps, bool eps_inside_sqrt) {
    const double shift = static_cast<double>(x[0]);
    d2 s0{}, s1{}, q0{}, q1{};
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const d2 a = load2(x + k) - shift, b = load2(x + k + 2) - shift;
        s0 += a;
        s1 += b;
        q0 += a * a;
        q1 += b * b;
    }
    const d2 sum = s0 + s1, squares = q0 + q1;
    double s = sum[0] + sum[1], q = squares[0] + squares[1];
    for (; k < n; ++k) {
        const double v = static_cast<double>(x[k]) - shift;
        s += v;
        q += v * v;
    }
    const double count = static_cast<double>(n), offset = s / count;
    RowStats stats{shift + offset, 1.0};
    if (normalize_variance) {
        const double variance = std::max(q / count - offset * offset, 0.0);
        stats.scale = 1.0 / (eps_inside_sqrt ? std::sqrt(variance + eps) : std::sqrt(variance) + eps);
    }
    return stats;
}

template <class T>
void normalize_row(const T* x, T* y, size_t n, RowStats stats) {
    size_t k = 0;
    for (; k + 2 <= n; k += 2)
        store2(y + k, (load2(x + k) - stats.mean) * stats.scale);
    for (; k < n; ++k)
        y[k] = static_cast<T>((static_cast<double>(x[k]) - stats.mean) * stats.scale);
}

}  // namespace

template <class T>
void mvn_rows(const T* x, T* y, size_t rows, size_t length, bool normalize_variance, double eps, bool eps_inside_sqrt) {
    if (length == 0)
        return;
    parallel_for(rows, grain_for(length * 4), [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) {
            const T* row = x + r * length;
            normalize_row(row, y + r * length, length, row_stats(row, length, normalize_variance, eps, eps_inside_sqrt));
        }
    });
}

template void mvn_rows<float>(const float*, float*, size_t, size_t, bool, double, bool);
template void mvn_rows<double>(const double*, double*, size_t, size_t, bool, double, bool);

}  // namespace qx::kernels
