/*
 * Normalizes rows of float or double data: mean and variance normalization, group normalization,
 * RMS normalization and local response normalization. Each row's sums are taken relative to its
 * first value, and finish turns them into a mean and a scale. The row is then rewritten with those
 * values, by vector code chosen through cpu_isa for float rows with gamma and beta, or by the
 * local loops otherwise. The rows are split across threads with parallel_for.
 */
#include "quorvix/kernels/normalization.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "math_simd.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/cpu_features.hpp"

namespace qx::kernels {

namespace {

using f4 = float __attribute__((vector_size(16)));

// The copy through memcpy allows p to have any alignment.
inline f4 load4(const float* p) {
    f4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The mean as the row's first value plus an offset: values minus the first one are exact for
// values within a factor two of it, so a large common offset costs no precision.
struct RowStats {
    double shift = 0, offset = 0, scale = 1;
};

// offset is the mean of the shifted values, so the true mean is shift + offset. The variance is
// E[v²] − offset², floored at 0 because rounding can make it slightly negative. For the row {10,
// 12, 14}: shift 10 gives 0, 2, 4, so sum = 6 and squares = 20, offset = 2, and variance = 20/3 −
// 4 ≈ 2.67.
RowStats finish(double shift, double sum, double squares, size_t n, bool normalize_variance, double eps,
                bool eps_inside_sqrt) {
    const double count = static_cast<double>(n), offset = sum / count;
    RowStats stats{shift, offset, 1.0};
    if (normalize_variance) {
        // eps_inside_sqrt chooses 1/sqrt(var + eps) or 1/(sqrt(var) + eps).
        const double variance = std::max(squares / count - offset * offset, 0.0);
        stats.scale = 1.0 / (eps_inside_sqrt ? std::sqrt(variance + eps) : std::sqrt(variance) + eps);
    }
    return stats;
}

}  // namespace

// In math.hpp's four lanes.
namespace simd {
#include "normalization_loops.inl"
}  // namespace simd

namespace {

// Float rows in the widest vectors the processor has: eight and sixteen lanes in
// normalization_avx2.cpp and normalization_avx512.cpp, four here.
RowSums float_row_sums(const float* x, size_t n, float shift) {
    switch (cpu_isa()) {
    case Isa::avx512:
        return avx512::row_sums_f32(x, n, shift);
    case Isa::avx2:
        return avx2::row_sums_f32(x, n, shift);
    case Isa::baseline:
        break;
    }
    return simd::row_sums(x, n, shift);
}

void affine_float_row(const float* in, float* out, size_t n, float shift, float offset, float scale,
                      const float* gamma, const float* beta, size_t period) {
    switch (cpu_isa()) {
    case Isa::avx512:
        return avx512::affine_row_f32(in, out, n, shift, offset, scale, gamma, beta, period);
    case Isa::avx2:
        return avx2::affine_row_f32(in, out, n, shift, offset, scale, gamma, beta, period);
    case Isa::baseline:
        break;
    }
    simd::affine_row(in, out, n, shift, offset, scale, gamma, beta, period);
}

// Reads x[0], so n must be at least 1. Every caller returns early when the length is 0.
RowStats row_stats(const float* x, size_t n, bool normalize_variance, double eps, bool eps_inside_sqrt) {
    const RowSums sums = float_row_sums(x, n, x[0]);
    return finish(x[0], sums.sum, sums.squares, n, normalize_variance, eps, eps_inside_sqrt);
}

// y = (x - mean) * stats.scale * gain + bias.
void normalize_row(const float* x, float* y, size_t n, RowStats stats, double gain = 1.0, double bias = 0.0) {
    const auto shift = static_cast<float>(stats.shift), offset = static_cast<float>(stats.offset),
               scale = static_cast<float>(stats.scale * gain), b = static_cast<float>(bias);
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        // shift and offset are subtracted one after the other, not combined into a float mean
        // first, so a large shift does not swallow the small offset.
        const f4 v = (load4(x + k) - shift - offset) * scale + b;
        std::memcpy(y + k, &v, sizeof v);
    }
    for (; k < n; ++k)
        y[k] = (x[k] - shift - offset) * scale + b;
}

// Double rows: two-lane double sums.
using d2 = double __attribute__((vector_size(16)));

inline d2 load2(const double* p) {
    d2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Uses two pairs of two-lane sums, four running sums in all, and the tail below four values is
// added one at a time.
RowStats row_stats(const double* x, size_t n, bool normalize_variance, double eps, bool eps_inside_sqrt) {
    const double shift = x[0];
    d2 s0{}, s1{}, q0{}, q1{};
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const d2 a = load2(x + k) - shift, b = load2(x + k + 2) - shift;
        s0 += a;
        s1 += b;
        q0 += a * a;
        q1 += b * b;
    }
    const d2 s = s0 + s1, q = q0 + q1;
    double sum = s[0] + s[1], squares = q[0] + q[1];
    for (; k < n; ++k) {
        const double v = x[k] - shift;
        sum += v;
        squares += v * v;
    }
    return finish(shift, sum, squares, n, normalize_variance, eps, eps_inside_sqrt);
}

void normalize_row(const double* x, double* y, size_t n, RowStats stats, double gain = 1.0, double bias = 0.0) {
    // In double there is no precision to protect, so shift and offset are combined into one mean.
    const double mean = stats.shift + stats.offset, scale = stats.scale * gain;
    for (size_t k = 0; k < n; ++k)
        y[k] = (x[k] - mean) * scale + bias;
}

}  // namespace

template <class T>
void mvn_rows(const T* x, T* y, size_t rows, size_t length, bool normalize_variance, double eps, bool eps_inside_sqrt) {
    if (length == 0)
        return;
    // Each row is independent, so the threads split the work by rows.
    parallel_for(rows, grain_for(length * 4), [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) {
            const T* row = x + r * length;
            normalize_row(row, y + r * length, length, row_stats(row, length, normalize_variance, eps, eps_inside_sqrt));
        }
    });
}

template <class T>
void group_norm(const T* x, T* y, const T* scale, const T* bias, size_t batch, size_t channels, size_t groups,
                size_t spatial, double eps) {
    // A row is one batch item's group: per_group channels of spatial values each, which lie next
    // to each other. With channels 6, groups 2 and spatial 4: per_group = 3 and length = 12. Row r
    // = 3 is batch 1, group 1, and its first channel is 3.
    const size_t per_group = channels / groups, length = per_group * spatial;
    if (length == 0)
        return;
    parallel_for(batch * groups, grain_for(length * 4), [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) {
            const size_t first = r % groups * per_group;
            // Statistics are taken over the whole group. Each channel then gets its own scale and
            // bias as gain and bias.
            const RowStats stats = row_stats(x + r * length, length, true, eps, true);
            for (size_t c = 0; c < per_group; ++c) {
                const size_t at = r * length + c * spatial;
                normalize_row(x + at, y + at, spatial, stats, static_cast<double>(scale[first + c]),
                              static_cast<double>(bias[first + c]));
            }
        }
    });
}

template void group_norm<float>(const float*, float*, const float*, const float*, size_t, size_t, size_t, size_t,
                                double);
template void group_norm<double>(const double*, double*, const double*, const double*, size_t, size_t, size_t, size_t,
                                 double);
namespace {

// Window sums along one axis of [outer, length, inner] values: for position i the sum over
// [i - before, i + after] inside the axis.
void box_sums(const std::vector<double>& in, std::vector<double>& out, size_t outer, size_t length, size_t inner,
              size_t before, size_t after) {
    // Each output row at position i adds the input rows from lo to hi. With length 5, before 1 and
    // after 2, position 0 sums rows 0 to 2, and position 4 sums rows 3 to 4.
    parallel_for(outer * length, grain_for(inner * (before + after + 1)), [&](size_t begin, size_t end) {
        for (size_t row = begin; row < end; ++row) {
            const size_t o = row / length, i = row % length;
            const size_t lo = i >= before ? i - before : 0, hi = std::min(length - 1, i + after);
            double* dst = out.data() + row * inner;
            std::fill(dst, dst + inner, 0.0);
            for (size_t k = lo; k <= hi; ++k) {
                const double* src = in.data() + (o * length + k) * inner;
                for (size_t j = 0; j < inner; ++j)
                    dst[j] += src[j];
            }
        }
    });
}

}  // namespace

template <class T>
void lrn(const T* x, T* y, const Shape& shape, const AxisSet& axes, double alpha, double beta, double bias, size_t size) {
    // The squares are summed in double. A box sum along each listed axis in turn gives the sum
    // over the window across all of those axes.
    const size_t count = shape_size(shape);
    std::vector<double> sums(count), scratch(count);
    for (size_t i = 0; i < count; ++i)
        sums[i] = static_cast<double>(x[i]) * static_cast<double>(x[i]);
    for (const size_t axis : axes) {
        const size_t outer = shape_size(Shape(shape.begin(), shape.begin() + static_cast<std::ptrdiff_t>(axis)));
        const size_t inner = shape_size(Shape(shape.begin() + static_cast<std::ptrdiff_t>(axis) + 1, shape.end()));
        // size 4 gives before 1 and after 2, so an even window reaches one further forward than
        // back.
        box_sums(sums, scratch, outer, shape[axis], inner, (size - 1) / 2, size / 2);
        // The swap makes scratch the input for the next axis, and at the end sums holds the
        // result.
        sums.swap(scratch);
    }
    // Divides alpha by the number of window positions, size raised to the number of axes.
    const double factor = alpha / std::pow(static_cast<double>(size), static_cast<double>(axes.size()));
    parallel_for(count, grain_for(32), [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            y[i] = static_cast<T>(static_cast<double>(x[i]) / std::pow(bias + factor * sums[i], beta));
    });
}

template void lrn<float>(const float*, float*, const Shape&, const AxisSet&, double, double, double, size_t);
template void lrn<double>(const double*, double*, const Shape&, const AxisSet&, double, double, double, size_t);
void mvn_rows_affine(const float* x, float* y, size_t rows, size_t length, double eps, bool eps_inside_sqrt,
                     const float* gamma, const float* beta, size_t period) {
    // period 0 would make gamma[k % period] divide by zero, so such calls return without writing
    // anything.
    if (length == 0 || period == 0)
        return;
    parallel_for(rows, grain_for(length * 4), [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) {
            const float* in = x + r * length;
            // The shift, offset and scale are handed to the vector row as separate floats, for the
            // same precision reason as normalize_row.
            const RowStats stats = row_stats(in, length, true, eps, eps_inside_sqrt);
            affine_float_row(in, y + r * length, length, static_cast<float>(stats.shift), static_cast<float>(stats.offset),
                          static_cast<float>(stats.scale), gamma, beta, period);
        }
    });
}

namespace {

// The sum of x[i]^2 over [0, n) in eight running sums, which the adder keeps in flight together
// where a single sum would wait on each addition in turn.
float sum_of_squares(const float* x, size_t n) {
    using f8 = float __attribute__((vector_size(32)));
    f8 sums = {};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        f8 v;
        std::memcpy(&v, x + i, sizeof v);
        sums += v * v;
    }
    // The eight lanes are added in pairs, so the result does not depend on how the compiler would
    // order a plain loop.
    float sum = ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));
    for (; i < n; ++i)
        sum += x[i] * x[i];
    return sum;
}

}  // namespace

void rms_rows(const float* x, float* y, size_t rows, size_t length, float eps, const float* gamma, size_t gamma_size) {
    if (length == 0)
        return;
    // A one-element gamma is applied to every position. Otherwise gamma needs length entries.
    const bool one_gamma = gamma_size == 1;
    parallel_for(rows, grain_for(4 * length), [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) {
            const float* in = x + r * length;
            float* out = y + r * length;
            // The root of the mean square plus eps, with eps inside the root.
            const float rms = std::sqrt(sum_of_squares(in, length) / static_cast<float>(length) + eps);
            for (size_t i = 0; i < length; ++i)
                out[i] = in[i] / rms * gamma[one_gamma ? 0 : i];
        }
    });
}

template void mvn_rows<float>(const float*, float*, size_t, size_t, bool, double, bool);
template void mvn_rows<double>(const double*, double*, size_t, size_t, bool, double, bool);

}  // namespace qx::kernels
