#include "quorvix/kernels/resize.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

#include "quorvix/base/parallel.hpp"

namespace qx::kernels {

namespace {

using reference::AxisPlan;

// The weights as filter_axis uses them: in float.
std::vector<float> float_weights(const AxisPlan* plan) {
    return plan ? std::vector<float>(plan->weight.begin(), plan->weight.end()) : std::vector<float>{};
}

inline float store(float v, float*) {
    return v;
}

// Round to nearest even, then saturate (NaN to 0): the reference's rounding and conversion.
// Adding 1.5 * 2^23 rounds in the current (nearest-even) mode without a library call; strict
// floating point keeps the two additions apart.
inline uint8_t store(float v, uint8_t*) {
    constexpr float magic = 12582912.0f;
    v = v > 0.0f ? v : 0.0f;
    v = v < 255.0f ? v : 255.0f;
    return static_cast<uint8_t>((v + magic) - magic);
}

// row = the input rows named by the taps of output row y, weighted (or row y itself).
template <class T>
void pass_down(const T* plane, float* row, size_t length, size_t y, const AxisPlan* plan, const float* weights) {
    if (!plan) {
        const T* src = plane + y * length;
        for (size_t i = 0; i < length; ++i)
            row[i] = static_cast<float>(src[i]);
        return;
    }
    std::fill_n(row, length, 0.0f);
    for (size_t t = plan->offsets[y]; t < plan->offsets[y + 1]; ++t) {
        const float w = weights[t];
        const T* src = plane + plan->index[t] * length;
        for (size_t i = 0; i < length; ++i)
            row[i] += w * static_cast<float>(src[i]);
    }
}

// out = row resampled across its positions of `inner` values each (Inner of them where it is
// not 0, so the channel loop of small channel-last images unrolls). The plan's arrays are read
// through locals: stores to u8 may alias anything and would reload them every time.
template <size_t Inner, class T>
void pass_across(const float* row, T* out, size_t inner, const AxisPlan& plan, const float* weights) {
    if constexpr (Inner != 0)
        inner = Inner;
    const size_t* offsets = plan.offsets.data();
    const size_t* index = plan.index.data();
    const size_t out_w = plan.out;
    for (size_t x = 0; x < out_w; ++x, out += inner) {
        const size_t first = offsets[x], last = offsets[x + 1];
        for (size_t c = 0; c < inner; ++c) {
            float sum = 0.0f;
            for (size_t t = first; t < last; ++t)
                sum += weights[t] * row[index[t] * inner + c];
            out[c] = store(sum, out);
        }
    }
}

// Two taps per output position (a second tap of weight 0 where there is one): (element offset,
// weight) pairs for the branch-free pass of linear plans over u8 data, whose rows are finite so
// the padding adds exactly nothing.
struct TwoTaps {
    size_t at[2];
    float weight[2];
};

std::vector<TwoTaps> two_taps(const AxisPlan* plan, const std::vector<float>& weights, size_t inner) {
    std::vector<TwoTaps> taps;
    if (!plan)
        return taps;
    for (size_t x = 0; x < plan->out; ++x) {
        const size_t first = plan->offsets[x], count = plan->offsets[x + 1] - first;
        if (count < 1 || count > 2)
            return {};
        const size_t second = first + count - 1;
        taps.push_back({{plan->index[first] * inner, plan->index[second] * inner},
                        {weights[first], count == 2 ? weights[second] : 0.0f}});
    }
    return taps;
}

template <size_t Inner>
void pass_across_two(const float* row, uint8_t* out, const std::vector<TwoTaps>& taps) {
    for (const TwoTaps& tap : taps) {
        const float* r0 = row + tap.at[0];
        const float* r1 = row + tap.at[1];
        for (size_t c = 0; c < Inner; ++c) {
            float sum = 0.0f;
            sum += tap.weight[0] * r0[c];
            sum += tap.weight[1] * r1[c];
            out[c] = store(sum, out);
        }
        out += Inner;
    }
}

template <class T>
void pass_across(const float* row, T* out, size_t width, size_t inner, const AxisPlan* plan, const float* weights) {
    if (!plan) {
        for (size_t i = 0; i < width * inner; ++i)
            out[i] = store(row[i], out);
    } else if (inner == 3) {
        pass_across<3>(row, out, inner, *plan, weights);
    } else if (inner == 1) {
        pass_across<1>(row, out, inner, *plan, weights);
    } else {
        pass_across<0>(row, out, inner, *plan, weights);
    }
}

template <class T>
void resize_rows(const T* src, T* dst, const ResizeGeometry& g, const AxisPlan* height, const AxisPlan* width) {
    const size_t out_h = height ? height->out : g.height;
    const size_t out_w = width ? width->out : g.width;
    const size_t in_row = g.width * g.inner, out_row = out_w * g.inner;
    const std::vector<float> hw = float_weights(height), ww = float_weights(width);
    const size_t taps_h = height ? height->index.size() / std::max<size_t>(out_h, 1) + 1 : 1;
    const size_t taps_w = width ? width->index.size() / std::max<size_t>(out_w, 1) + 1 : 1;
    const size_t work = in_row * taps_h + out_row * taps_w;
    std::vector<TwoTaps> pairs;
    if constexpr (std::is_same_v<T, uint8_t>)
        if (g.inner == 3)
            pairs = two_taps(width, ww, g.inner);
    parallel_for(g.outer * out_h, grain_for(work), [&](size_t begin, size_t end) {
        std::vector<float> row(in_row);
        for (size_t r = begin; r < end; ++r) {
            const T* plane = src + (r / out_h) * g.height * in_row;
            pass_down(plane, row.data(), in_row, r % out_h, height, hw.data());
            if constexpr (std::is_same_v<T, uint8_t>) {
                if (!pairs.empty()) {
                    pass_across_two<3>(row.data(), dst + r * out_row, pairs);
                    continue;
                }
            }
            pass_across(row.data(), dst + r * out_row, g.width, g.inner, width, ww.data());
        }
    });
}

}  // namespace

void resize(const float* src, float* dst, const ResizeGeometry& g, const AxisPlan* height, const AxisPlan* width) {
    resize_rows(src, dst, g, height, width);
}

void resize(const uint8_t* src, uint8_t* dst, const ResizeGeometry& g, const AxisPlan* height,
            const AxisPlan* width) {
    resize_rows(src, dst, g, height, width);
}

}  // namespace qx::kernels
