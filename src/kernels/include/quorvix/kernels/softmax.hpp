#pragma once
// Softmax and log-softmax along one axis as reference::softmax computes them (which stays the
// oracle): lines in parallel, exponentials through the vectorised kernels::Exp for float. Other
// element types take the reference.
//
// Instruction sets: rows along the last axis of float in the widest lanes cpu_isa() allows
// (math.hpp's softmax_row_f32); other axes through math.hpp's vectorised exponential.

#include <type_traits>

#include "quorvix/reference/softmax.hpp"

namespace qx::kernels {

// Instantiated for float and double.
template <class T>
void softmax_real(const T* in, T* out, const Shape& shape, size_t axis, bool log);

template <class T>
void softmax(const T* in, T* out, const Shape& shape, size_t axis, bool log) {
    if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>)
        softmax_real(in, out, shape, axis, log);
    else
        reference::softmax(in, out, shape, axis, log);
}

}  // namespace qx::kernels
