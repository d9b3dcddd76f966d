// Max pooling of 2-D f32 planes: the geometry the vector forms take, and the choice between them
// (four lanes here, eight and sixteen in max_pool_rows_avx2.cpp and max_pool_rows_avx512.cpp).

#include "isa/simd_baseline.inl"
#include "max_pool_rows_lanes.inl"

#include "quorvix/kernels/cpu_features.hpp"
#include "quorvix/kernels/pooling.hpp"

namespace qx::kernels::pooling_detail {

bool max_pool_planes(const float* data, float* out, const reference::PoolGeometry& g) {
    const bool flat = g.in[0] == 1 && g.kernel[0] == 1 && g.out[0] == 1 && g.pad_begin[0] == 0;
    const bool shape = flat && g.dilation[1] == 1 && g.dilation[2] == 1 && (g.stride[2] == 1 || g.stride[2] == 2) &&
                       g.pad_begin[1] >= 0 && g.pad_begin[2] >= 0 && g.out_size() > 0;
    if (!shape)
        return false;
    switch (cpu_isa()) {
    case Isa::avx512:
        avx512::max_pool_planes_f32(data, out, g);
        break;
    case Isa::avx2:
        avx2::max_pool_planes_f32(data, out, g);
        break;
    case Isa::baseline:
        baseline::max_pool_planes_f32(data, out, g);
        break;
    }
    return true;
}

}  // namespace qx::kernels::pooling_detail
