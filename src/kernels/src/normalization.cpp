#include "quorvix/kernels/normalization.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quorvix/core/parallel.hpp"

namespace qx::kernels {

namespace {

using d4 = double __attribute__((vector_size(32)));
using f4 = float __attribute__((vector_size(16)));

inline d4 load4(const float* p) {
    f4 v;
    std::memcpy(&v, p, sizeof v);
    return __builtin_convertvector(v, d4);
}

inline d4 load4(const double* p) {
    d4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(float* p, d4 v) {
    const f4 f = __builtin_convertvector(v, f4);
    std::memcpy(p, &f, sizeof f);
}

inline void store4(double* p, d4 v) {
    std::memcpy(p, &v, sizeof v);
}

inline double lane_sum(d4 v) {
    return (v[0] + v[1]) + (v[2] + v[3]);
}

struct RowStats {
    double mean = 0, scale = 1;
};

template <class T>
RowStats row_stats(const T* x, size_t n, bool normalize_variance, double eps, bool eps_inside_sqrt) {
    const double shift = static_cast<double>(x[0]);
    d4 sum{}, squares{};
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const d4 v = load4(x + k) - shift;
        sum += v;
        squares += v * v;
    }
    double s = lane_sum(sum), q = lane_sum(squares);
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
    for (; k + 4 <= n; k += 4)
        store4(y + k, (load4(x + k) - stats.mean) * stats.scale);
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
