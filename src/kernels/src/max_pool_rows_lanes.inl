// Max pooling of 2-D f32 planes for one instruction set, in the unit that names the set first
// (isa/simd_avx2.inl, isa/simd_avx512.inl; isa/simd_baseline.inl in max_pool_rows.cpp). The caller (max_pool_rows.cpp) has checked the geometry: one
// depth, no dilation, row stride 1 or 2, no negative padding.
//
// Exactness: the reference visits a window row by row and lets v replace the running maximum m
// when v > m or v is NaN; the first element always stands. That fold gives the last NaN of the
// window if it holds one, else the first element equal to the largest (so -0.0 and 0.0 keep
// their order). Folding each window row first and then the rows in order gives the same result,
// and -inf is neutral on both sides of the step, so the data is padded with -inf and every
// window read whole. Windows with no data at all give the lowest float, as the reference's do.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "max_pool_rows.hpp"
#include "quorvix/base/parallel.hpp"

#include "isa/simd_vector.inl"

namespace qx::kernels::QX_ISA {

namespace {

constexpr float lowest = std::numeric_limits<float>::lowest();
constexpr float minus_infinity = -std::numeric_limits<float>::infinity();

// The reference's step: v replaces m when greater or NaN (a max instruction and a NaN select).
vf step(vf m, vf v) {
    const vf larger = v > m ? v : m;
    return v != v ? v : larger;
}

// The even (phase 0) or odd (phase 1) lanes of a followed by those of b.
template <int phase, size_t... I>
vf every_other(vf a, vf b, std::index_sequence<I...>) {
#if defined(__clang__)
    return __builtin_shufflevector(a, b, (2 * I + phase)...);
#else
    return __builtin_shuffle(a, b, vi{static_cast<int32_t>(2 * I + phase)...});
#endif
}

// even[j] = x[2j], odd[j] = x[2j + 1] for j < n (a whole number of vectors).
void deinterleave(const float* x, float* even, float* odd, size_t n) {
    for (size_t j = 0; j < n; j += lanes, x += 2 * lanes) {
        const vf a = vload(x), b = vload(x + lanes);
        vstore(even + j, every_other<0>(a, b, std::make_index_sequence<lanes>{}));
        vstore(odd + j, every_other<1>(a, b, std::make_index_sequence<lanes>{}));
    }
}

// y[i] = x[i] for i < n, in line: rows are short, and a call per row costs more than the copy.
void copy_row(const float* x, float* y, size_t n) {
    size_t i = 0;
    for (; i + lanes <= n; i += lanes)
        vstore(y + i, vload(x + i));
    for (; i < n; ++i)
        y[i] = x[i];
}

// Sizes of one plane's pass, fixed for the whole call.
struct Plan {
    size_t in_h, in_w, out_h, out_w, kernel_h, kernel_w, stride_h, stride_w, top, left;
    size_t width;        // out_w rounded up to whole vectors
    size_t phase_width;  // entries of each phase of a padded row
    size_t row_width;    // floats of a padded row
    std::vector<size_t> empty_columns;  // outputs whose windows miss every data column
    std::vector<size_t> taps;           // where tap kw of output 0 is, from the first phase

    explicit Plan(const reference::PoolGeometry& g)
        : in_h(g.in[1]), in_w(g.in[2]), out_h(g.out[1]), out_w(g.out[2]), kernel_h(g.kernel[1]),
          kernel_w(g.kernel[2]), stride_h(g.stride[1]), stride_w(g.stride[2]),
          top(static_cast<size_t>(g.pad_begin[1])), left(static_cast<size_t>(g.pad_begin[2])) {
        width = (out_w + lanes - 1) / lanes * lanes;
        // Tap kw of output ow reads phase kw % stride at ow + kw / stride; rounded up to vectors
        // so that the phases are split whole.
        phase_width = (width + (kernel_w - 1) / stride_w + lanes) / lanes * lanes;
        row_width = std::max(stride_w * phase_width, left + in_w);
        for (size_t kw = 0; kw < kernel_w; ++kw)
            taps.push_back(stride_w == 1 ? kw : kw % 2 * phase_width + kw / 2);
        for (size_t ow = 0; ow < out_w; ++ow) {
            const auto r = reference::axis_range(g.start(2, ow), kernel_w, 1, in_w);
            if (r.first == r.last)
                empty_columns.push_back(ow);
        }
    }
};

// Data rows copied, split and folded together: enough that a load never follows the short copy
// of its row closely (it would wait on the copy's stores), few enough to stay in the first cache.
constexpr size_t band = 8;

// Each data row's window maxima along the row: rows[ih * width + ow].
void fold_rows(const Plan& p, const float* plane, float* padded, float* phases, float* rows) {
    for (size_t first = 0; first < p.in_h; first += band) {
        const size_t count = std::min(band, p.in_h - first);
        for (size_t i = 0; i < count; ++i)  // only the data part changes: the padding stays -inf
            copy_row(plane + (first + i) * p.in_w, padded + i * p.row_width + p.left, p.in_w);
        // The taps read the padded rows, or at stride 2 their even and odd halves.
        const float* x = padded;
        size_t x_width = p.row_width;
        if (p.stride_w == 2) {
            x = phases, x_width = 2 * p.phase_width;
            for (size_t i = 0; i < count; ++i)
                deinterleave(padded + i * p.row_width, phases + i * x_width, phases + i * x_width + p.phase_width,
                             p.phase_width);
        }
        for (size_t i = 0; i < count; ++i, x += x_width) {
            float* y = rows + (first + i) * p.width;
            for (size_t ow = 0; ow < p.width; ow += lanes) {
                vf m = vload(x + ow);
                for (size_t kw = 1; kw < p.kernel_w; ++kw)
                    m = step(m, vload(x + p.taps[kw] + ow));
                vstore(y + ow, m);
            }
            for (const size_t ow : p.empty_columns)
                y[ow] = lowest;
        }
    }
}

// Each output row from the rows its windows cover, in order.
void fold_columns(const Plan& p, const float* rows, float* y) {
    const float* end = y + p.out_h * p.out_w;
    for (size_t oh = 0; oh < p.out_h; ++oh, y += p.out_w) {
        const int64_t start = static_cast<int64_t>(oh * p.stride_h) - static_cast<int64_t>(p.top);
        const auto r = reference::axis_range(start, p.kernel_h, 1, p.in_h);
        if (r.first == r.last) {
            std::fill(y, y + p.out_w, lowest);
            continue;
        }
        const float* first = rows + static_cast<size_t>(start + static_cast<int64_t>(r.first)) * p.width;
        const size_t count = r.last - r.first;
        for (size_t ow = 0; ow < p.out_w; ow += lanes) {
            vf m = vload(first + ow);
            for (size_t k = 1; k < count; ++k)
                m = step(m, vload(first + k * p.width + ow));
            // A row's last vector may spill into the rows after it (written later), never past
            // the plane.
            if (y + ow + lanes <= end) {
                vstore(y + ow, m);
            } else {
                float tail[lanes];
                vstore(tail, m);
                std::memcpy(y + ow, tail, (p.out_w - ow) * sizeof(float));
            }
        }
    }
}

// The direct form, for windows at column stride 2 (at stride 1 the rows form's separable folds
// win): each output vector folds its window straight from the data in the reference's (kh, kw)
// order, so neither copies nor passes over buffers are needed. Only the outputs whose windows
// cross the left or right edge of the data take the scalar rule; rows of the window outside the
// data are skipped, as the reference skips them.
struct Direct {
    size_t in_h, in_w, out_h, out_w, kernel_h, kernel_w, stride_h, stride_w;
    int64_t top, left;
    size_t lo = 0, hi = 0;  // the outputs whose windows lie inside the data columns

    explicit Direct(const reference::PoolGeometry& g)
        : in_h(g.in[1]), in_w(g.in[2]), out_h(g.out[1]), out_w(g.out[2]), kernel_h(g.kernel[1]),
          kernel_w(g.kernel[2]), stride_h(g.stride[1]), stride_w(g.stride[2]), top(g.pad_begin[1]),
          left(g.pad_begin[2]) {
        const auto s = static_cast<int64_t>(stride_w);
        const int64_t first = (left + s - 1) / s;
        const int64_t last = (static_cast<int64_t>(in_w) - static_cast<int64_t>(kernel_w) + left) / s + 1;
        lo = static_cast<size_t>(std::clamp<int64_t>(first, 0, static_cast<int64_t>(out_w)));
        hi = static_cast<size_t>(std::clamp<int64_t>(last, static_cast<int64_t>(lo), static_cast<int64_t>(out_w)));
        // In eight lanes or four, the shuffles that pick every other element cost more than the
        // rows form's passes (measured on ResNet-50's pooling): sixteen lanes only.
        if (lanes < 16 || stride_w != 2 || hi - lo < lanes)
            return;
        for (size_t ow = lo; ow < hi; ow += lanes)
            vectors.push_back(std::min(ow, hi - lanes));
        while (vectors.size() % group != 0)
            vectors.push_back(vectors.back());
    }

    // Output vectors folded together: each step of one waits on the step before, so several
    // independent ones keep the vector units busy.
    static constexpr size_t group = 4;
    // Where each output vector of the inside outputs starts: the last overlaps the one before it,
    // and repeats of it fill the last group (they store the same values again).
    std::vector<size_t> vectors;

    bool fits() const { return !vectors.empty(); }
};

// x[0], x[2], ..., x[2 * (lanes - 1)], reading nothing past the last of them: the second load
// starts a float early so that it ends on the last tap.
template <size_t... I>
vf even_taps(const float* x, std::index_sequence<I...>) {
    const vf a = vload(x), b = vload(x + lanes - 1);
    constexpr size_t half = lanes / 2;
#if defined(__clang__)
    return __builtin_shufflevector(a, b, (I < half ? 2 * I : lanes + 1 + 2 * (I - half))...);
#else
    return __builtin_shuffle(a, b, vi{static_cast<int32_t>(I < half ? 2 * I : lanes + 1 + 2 * (I - half))...});
#endif
}

// Taps kw and kw + 1 from one pair of loads: x[0], x[2], ... and x[1], x[3], ..., x[2 * lanes - 1].
struct TapPair {
    vf even, odd;
};
template <size_t... I>
TapPair tap_pair(const float* x, std::index_sequence<I...> index) {
    const vf a = vload(x), b = vload(x + lanes);
    return {every_other<0>(a, b, index), every_other<1>(a, b, index)};
}

// The reference's rule over the part of a window inside the data; the lowest float for none.
float window_max(const float* plane, const Direct& p, reference::AxisRange rows, int64_t row_start, int64_t column_start) {
    const auto columns = reference::axis_range(column_start, p.kernel_w, 1, p.in_w);
    float best = lowest;
    bool seen = false;
    for (size_t kh = rows.first; kh < rows.last; ++kh)
        for (size_t kw = columns.first; kw < columns.last; ++kw) {
            const float v = plane[static_cast<size_t>(row_start + static_cast<int64_t>(kh)) * p.in_w +
                                  static_cast<size_t>(column_start + static_cast<int64_t>(kw))];
            if (!seen || v > best || v != v)
                best = v, seen = true;
        }
    return best;
}

void direct_row(const Direct& p, const float* plane, size_t oh, float* y) {
    const int64_t row_start = static_cast<int64_t>(oh * p.stride_h) - p.top;
    const auto rows = reference::axis_range(row_start, p.kernel_h, 1, p.in_h);
    const auto column_start = [&](size_t ow) { return static_cast<int64_t>(ow * 2) - p.left; };
    for (size_t ow = 0; ow < p.lo; ++ow)
        y[ow] = window_max(plane, p, rows, row_start, column_start(ow));
    for (size_t ow = p.hi; ow < p.out_w; ++ow)
        y[ow] = window_max(plane, p, rows, row_start, column_start(ow));
    if (rows.first == rows.last) {
        std::fill(y + p.lo, y + p.hi, lowest);
        return;
    }
    const float* first_row = plane + static_cast<size_t>(row_start + static_cast<int64_t>(rows.first)) * p.in_w;
    constexpr auto index = std::make_index_sequence<lanes>{};
    for (size_t v = 0; v < p.vectors.size(); v += Direct::group) {
        const float* x[Direct::group];
        vf m[Direct::group];
        for (size_t j = 0; j < Direct::group; ++j) {
            x[j] = first_row + column_start(p.vectors[v + j]);
            m[j] = even_taps(x[j], index);
        }
        for (size_t kh = rows.first; kh < rows.last; ++kh) {
            const size_t row = (kh - rows.first) * p.in_w;
            size_t kw = kh == rows.first ? 1 : 0;
            // Pairs of taps share their loads; the second of a pair ends on a tap of the window.
            for (; kw + 1 < p.kernel_w; kw += 2)
                for (size_t j = 0; j < Direct::group; ++j) {
                    const auto [even, odd] = tap_pair(x[j] + row + kw, index);
                    m[j] = step(step(m[j], even), odd);
                }
            if (kw < p.kernel_w)
                for (size_t j = 0; j < Direct::group; ++j)
                    m[j] = step(m[j], even_taps(x[j] + row + kw, index));
        }
        for (size_t j = 0; j < Direct::group; ++j)
            vstore(y + p.vectors[v + j], m[j]);
    }
}

// Output rows ahead of the one being folded whose new data rows are asked for. In ResNet-50 the
// data comes from far in the caches (the step took 0.27 ms in the network cut after its first
// stage, 0.42 in the whole one): the next row's rows came too late to help; sixteen rows ahead
// saved 11-14 % of the step in the whole network and cost 7-8 % where the data was near.
constexpr size_t rows_ahead = 16;

// Asks for the data rows that output row `r` (over planes x rows) reads and the row before it
// did not: the last stride_h rows of its window.
void request_new_rows(const Direct& p, const float* data, size_t r) {
    const size_t oh = r % p.out_h;
    const int64_t end = std::min<int64_t>(static_cast<int64_t>(oh * p.stride_h + p.kernel_h) - p.top, p.in_h);
    const int64_t first = std::max<int64_t>(end - static_cast<int64_t>(p.stride_h), 0);
    const float* plane = data + r / p.out_h * p.in_h * p.in_w;
    for (int64_t ih = first; ih < end; ++ih)
        for (size_t c = 0; c < p.in_w; c += 64 / sizeof(float))
            __builtin_prefetch(plane + static_cast<size_t>(ih) * p.in_w + c);
}

void max_pool_direct(const float* data, float* out, const reference::PoolGeometry& g, const Direct& p) {
    const size_t in_size = p.in_h * p.in_w;
    // Planes x output rows: a thread takes whole rows, as many as make a chunk worth its start.
    parallel_for(g.planes * p.out_h, grain_for(p.out_w * p.kernel_h * p.kernel_w), [&](size_t begin, size_t end) {
        for (size_t r = begin; r < end; ++r) {
            if (r + rows_ahead < end)
                request_new_rows(p, data, r + rows_ahead);
            const float* plane = data + r / p.out_h * in_size;
            float* y = out + r * p.out_w;
            direct_row(p, plane, r % p.out_h, y);
        }
    });
}

}  // namespace

void max_pool_planes_f32(const float* data, float* out, const reference::PoolGeometry& g) {
    if (const Direct direct(g); direct.fits())
        return max_pool_direct(data, out, g, direct);
    const Plan p(g);
    const size_t in_size = p.in_h * p.in_w, out_size = p.out_h * p.out_w;
    parallel_for(g.planes, grain_for(out_size * (p.kernel_h + p.kernel_w)), [&](size_t begin, size_t end) {
        std::vector<float> padded(band * p.row_width, minus_infinity);
        std::vector<float> phases(p.stride_w == 2 ? band * 2 * p.phase_width : 0);
        std::vector<float> rows(p.in_h * p.width);
        for (size_t plane = begin; plane < end; ++plane) {
            fold_rows(p, data + plane * in_size, padded.data(), phases.data(), rows.data());
            fold_columns(p, rows.data(), out + plane * out_size);
        }
    });
}

}  // namespace qx::kernels::QX_ISA

#include "isa/simd_end.inl"
