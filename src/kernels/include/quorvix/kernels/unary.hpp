#pragma once
// Element-wise loops over one input, split over the threads when the tensor is large.
//
// Instruction sets: any x86-64; the function object decides (math.hpp's run four lanes).

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "quorvix/base/parallel.hpp"

namespace qx::kernels {

// Output elements per chunk of a cheap step (a comparison, an add: a fraction of a nanosecond per
// value, bound by memory): a split costs a worker's wake-up and the values' move to its cache,
// which a chunk of less than some tens of microseconds does not repay, so smaller steps run on one
// thread (benchmarks/elementwise_threads.py).
inline constexpr size_t elementwise_grain = size_t{1} << 16;
// The same for the transcendental functions of math.hpp (a nanosecond or more per value).
inline constexpr size_t transcendental_grain = size_t{1} << 14;

// y[i] = f(x[i]) for i < n, with the values converted to and from C. An f that also maps
// contiguous arrays of C (f(const C*, C*, count)), the functions of math.hpp, gets whole chunks at
// once, and chunks of transcendental_grain.
template <class C, class T, class F>
void unary(const T* x, T* y, size_t n, F& f) {
    constexpr bool maps_arrays = std::is_invocable_v<F&, const C*, C*, size_t>;
    parallel_for(n, maps_arrays ? transcendental_grain : elementwise_grain, [&](size_t begin, size_t end) {
        if constexpr (!maps_arrays) {
            for (size_t i = begin; i < end; ++i)
                y[i] = static_cast<T>(f(static_cast<C>(x[i])));
        } else if constexpr (std::is_same_v<C, T>) {
            f(x + begin, y + begin, end - begin);
        } else {
            // Narrow types pass through blocks of C.
            constexpr size_t block = 256;
            C in[block], out[block];
            for (size_t i = begin; i < end; i += block) {
                const size_t count = std::min(block, end - i);
                for (size_t k = 0; k < count; ++k)
                    in[k] = static_cast<C>(x[i + k]);
                f(static_cast<const C*>(in), static_cast<C*>(out), count);
                for (size_t k = 0; k < count; ++k)
                    y[i + k] = static_cast<T>(out[k]);
            }
        }
    });
}

}  // namespace qx::kernels
