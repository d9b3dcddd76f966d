#pragma once
// Mean-variance normalisation of contiguous rows: the form MVN takes when its axes are the
// trailing ones (layer, instance and group normalisation). reference::mvn stays the oracle.
//
// One pass per row gathers the sum and the sum of squares in double, of the values shifted by the
// row's first element, so that a large common offset does not cancel the variance away; a second
// pass writes (x - mean) * scale. Rows run in parallel.
//
// Instruction sets: any x86-64 (two-lane double vectors of the compiler).

#include <cstddef>

namespace qx::kernels {

// y = (x - mean) * scale per row of `length` values, scale as MVN says (1 without
// normalize_variance). Instantiated for float and double.
template <class T>
void mvn_rows(const T* x,
              T* y,
              size_t rows,
              size_t length,
              bool normalize_variance,
              double eps,
              bool eps_inside_sqrt);

}  // namespace qx::kernels
