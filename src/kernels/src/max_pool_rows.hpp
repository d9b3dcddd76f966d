#pragma once
// f32 max pooling of 2-D planes in vector lanes (max_pool_rows_lanes.inl), one form per instruction set;
// max_pool_rows.cpp chooses one. Exact: every output equals reference::max_pool's bit for bit.

#include "quorvix/reference/pooling.hpp"

namespace qx::kernels {

namespace baseline {
void max_pool_planes_f32(const float* data, float* out, const reference::PoolGeometry& g);
}
namespace avx2 {
void max_pool_planes_f32(const float* data, float* out, const reference::PoolGeometry& g);
}
namespace avx512 {
void max_pool_planes_f32(const float* data, float* out, const reference::PoolGeometry& g);
}

}  // namespace qx::kernels
