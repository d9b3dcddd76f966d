#pragma once
// The k first elements of every line along one axis, in a chosen order.

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvix/reference/typed_eval.hpp"

namespace qx::reference {

// Writes, for every line of `in` along `axis`, its k first elements in the order "largest first"
// (`largest`) or "smallest first" into `values` and their positions into `indices` (both shaped
// like `in` with k along the axis; indices of i64 when `indices_i64`, else i32). Equal values keep
// index order; NaN is the largest value. With `by_index` the k chosen elements are then ordered by
// position.
template <class T>
void topk(const T* in,
          T* values,
          void* indices,
          bool indices_i64,
          const Shape& shape,
          size_t axis,
          size_t k,
          bool largest,
          bool by_index) {
    using C = compute_t<T>;
    using Entry = std::pair<C, size_t>;
    auto is_nan = [](C v) {
        if constexpr (std::is_floating_point_v<C>)
            return std::isnan(v);
        else
            return false;
    };
    auto before = [&](const Entry& a, const Entry& b) {
        const bool a_nan = is_nan(a.first), b_nan = is_nan(b.first);
        if ((a_nan && b_nan) || (!a_nan && !b_nan && a.first == b.first))
            return a.second < b.second;
        const bool a_greater = a_nan || (!b_nan && a.first > b.first);
        return largest == a_greater;
    };
    const AxisSplit split(shape, axis);
    const size_t n = split.length, inner = split.inner;
    std::vector<Entry> line(n);
    for (size_t o = 0; o < split.outer; ++o)
        for (size_t j = 0; j < inner; ++j) {
            const T* x = in + o * n * inner + j;
            for (size_t t = 0; t < n; ++t)
                line[t] = {static_cast<C>(x[t * inner]), t};
            std::partial_sort(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(k), line.end(), before);
            if (by_index)
                std::sort(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(k),
                          [](const Entry& a, const Entry& b) { return a.second < b.second; });
            const size_t base = o * k * inner + j;
            for (size_t t = 0; t < k; ++t) {
                values[base + t * inner] = static_cast<T>(line[t].first);
                if (indices_i64)
                    static_cast<int64_t*>(indices)[base + t * inner] = static_cast<int64_t>(line[t].second);
                else
                    static_cast<int32_t*>(indices)[base + t * inner] = static_cast<int32_t>(line[t].second);
            }
        }
}

}  // namespace qx::reference
