// The array forms of math.hpp's float functions: four lanes here, eight and sixteen in
// math_avx2.cpp and math_avx512.cpp, chosen by cpu_isa() on each call.

#include "quorvix/kernels/math.hpp"

#include "math_simd.hpp"
#include "quorvix/kernels/cpu_features.hpp"

namespace qx::kernels {

namespace simd {
#include "math_loops.inl"
#include "softmax_loops.inl"
}  // namespace simd

void map_f32(FloatFunction function, const float* x, float* y, size_t n, float beta) {
    switch (cpu_isa()) {
    case Isa::avx512:
        return avx512::map_f32(function, x, y, n, beta);
    case Isa::avx2:
        return avx2::map_f32(function, x, y, n, beta);
    case Isa::baseline:
        break;
    }
    simd::map_function(function, x, y, n, beta);
}

void softmax_row_f32(const float* x, float* y, size_t n, bool log) {
    switch (cpu_isa()) {
    case Isa::avx512:
        return avx512::softmax_row_f32(x, y, n, log);
    case Isa::avx2:
        return avx2::softmax_row_f32(x, y, n, log);
    case Isa::baseline:
        break;
    }
    simd::softmax_row(x, y, n, log);
}

void scaled_softmax_row_f32(float* x, size_t n, float scale, const float* bias, const uint8_t* allowed) {
    switch (cpu_isa()) {
    case Isa::avx512:
        return avx512::scaled_softmax_row_f32(x, n, scale, bias, allowed);
    case Isa::avx2:
        return avx2::scaled_softmax_row_f32(x, n, scale, bias, allowed);
    case Isa::baseline:
        break;
    }
    simd::scaled_softmax_row(x, n, scale, bias, allowed);
}

}  // namespace qx::kernels
