#pragma once
// Dimension lookup shared by the shape inference of the attention and convolution operations.

#include <cstddef>

#include "quorvix/base/partial_shape.hpp"

namespace qx::op::internal {

// Dimension `i` of `shape`, dynamic when the rank is.
inline Dimension dim(const PartialShape& shape, size_t i) {
    return shape.rank().is_static() ? shape[i] : Dimension::dynamic();
}

}  // namespace qx::op::internal
