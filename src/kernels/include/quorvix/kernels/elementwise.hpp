#pragma once
// Element-wise loops split over the threads when the output is large. Each chunk runs the
// reference row kernels, so the results are the reference's, element for element.
//
// Instruction sets: any x86-64; the compiler vectorises the row kernels.

#include <cstddef>

#include "quorvix/core/parallel.hpp"
#include "quorvix/kernels/unary.hpp"
#include "quorvix/reference/broadcast.hpp"

namespace qx::kernels {

// reference::broadcast_binary, in parallel chunks of the output.
template <class TA, class TB, class TO, class F>
void broadcast_binary(const TA* a, const TB* b, TO* out, const reference::BroadcastPlan& plan, F f) {
    parallel_for(plan.out_size, elementwise_grain, [&](size_t begin, size_t end) {
        reference::broadcast_binary_range(a, b, out, plan, begin, end, f);
    });
}

}  // namespace qx::kernels
