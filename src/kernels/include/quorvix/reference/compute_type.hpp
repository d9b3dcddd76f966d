#pragma once
// The type the reference kernels compute in: float for f16 and bf16, the type itself otherwise,
// so a narrow float is converted once on the way in and once on the way out.

#include "quorvix/base/type/bfloat16.hpp"
#include "quorvix/base/type/float16.hpp"

namespace qx::reference {

template <class T>
struct compute_type {
    using type = T;
};
template <>
struct compute_type<float16> {
    using type = float;
};
template <>
struct compute_type<bfloat16> {
    using type = float;
};
template <class T>
using compute_t = typename compute_type<T>::type;

}  // namespace qx::reference
