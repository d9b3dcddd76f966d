#pragma once
// Resampling along one axis of a tensor viewed as [outer, length, inner]: each output position
// is a weighted sum of input positions (a plan of taps), or a copy of one (nearest).

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <vector>

namespace qx::reference {

// Taps of every output position: index[offsets[o] .. offsets[o + 1]) with their weights.
struct AxisPlan {
    size_t in = 0;
    size_t out = 0;
    std::vector<size_t> offsets;
    std::vector<size_t> index;
    std::vector<double> weight;
    // Output positions (flagged) that take `fill` instead of their taps; empty: none.
    std::vector<char> filled;
    double fill = 0;

    // Every output position copies the input position of the same number.
    bool identity() const {
        if (in != out || !filled.empty())
            return false;
        for (size_t o = 0; o < out; ++o)
            if (offsets[o + 1] - offsets[o] != 1 || index[offsets[o]] != o || weight[offsets[o]] != 1.0)
                return false;
        return true;
    }
};

// Copies the first tap of each output position (nearest plans have one tap of weight 1).
template <class T>
void gather_axis(const T* src, T* dst, size_t outer, size_t inner, const AxisPlan& plan) {
    for (size_t n = 0; n < outer; ++n) {
        const T* in = src + n * plan.in * inner;
        for (size_t o = 0; o < plan.out; ++o, dst += inner)
            std::copy_n(in + plan.index[plan.offsets[o]] * inner, inner, dst);
    }
}

template <class T>
void filter_axis(const T* src, T* dst, size_t outer, size_t inner, const AxisPlan& plan) {
    for (size_t n = 0; n < outer; ++n) {
        const T* in = src + n * plan.in * inner;
        for (size_t o = 0; o < plan.out; ++o, dst += inner) {
            if (!plan.filled.empty() && plan.filled[o]) {
                std::fill_n(dst, inner, static_cast<T>(plan.fill));
                continue;
            }
            std::fill_n(dst, inner, T(0));
            for (size_t t = plan.offsets[o]; t < plan.offsets[o + 1]; ++t) {
                const T w = static_cast<T>(plan.weight[t]);
                const T* row = in + plan.index[t] * inner;
                for (size_t i = 0; i < inner; ++i)
                    dst[i] += w * row[i];
            }
        }
    }
}

}  // namespace qx::reference
