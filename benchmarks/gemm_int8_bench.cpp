// Single-thread u8 x s8 -> s32 products at the shapes of a ResNet-18's convolutions as im2col
// lays them out (output positions x output channels x window values), per path: whole layers, then
// the tiles of positions the int8 convolution hands the product (conv_int8.cpp).
//
//   taskset -c 2 build/dev/benchmarks/quorvix_gemm_int8_bench
//
// Prints "<M>x<N>x<K> <path> <ms> <GOP/s>" (two operations a multiply-add): medians over repeats
// of the process's CPU time.

#include <cstdio>
#include <random>
#include <vector>

#include "bench_timing.hpp"
#include "quorvix/kernels/gemm_int8.hpp"

namespace {

struct Shape {
    size_t M, N, K;
};

const Shape shapes[] = {{3136, 64, 576}, {784, 128, 1152}, {196, 256, 2304}, {49, 512, 4608}, {12544, 64, 147},
                        {128, 64, 576},   {96, 128, 1152},  {96, 256, 2304},  {128, 64, 147}};

const char* name(qx::kernels::int8::Path path) {
    switch (path) {
    case qx::kernels::int8::Path::plain: return "plain";
    case qx::kernels::int8::Path::avx2: return "avx2";
    case qx::kernels::int8::Path::avx_vnni: return "avx-vnni";
    case qx::kernels::int8::Path::avx512_vnni: return "avx512-vnni";
    case qx::kernels::int8::Path::amx: return "amx";
    }
    return "?";
}

}  // namespace

int main() {
    namespace int8 = qx::kernels::int8;
    std::mt19937 rng(0);
    for (const auto& s : shapes) {
        std::vector<uint8_t> a(s.M * s.K);
        std::vector<int8_t> b(s.N * s.K);
        for (auto& v : a)
            v = static_cast<uint8_t>(rng());
        for (auto& v : b)
            v = static_cast<int8_t>(rng());
        const auto prepared = int8::prepare_b(b.data(), s.K, s.N, 1, s.K);
        std::vector<int32_t> c(s.M * s.N);
        for (const auto path : int8::paths()) {
            if (path == int8::Path::plain)
                continue;
            const double seconds = qx::bench::seconds_per_call(
                [&] { int8::gemm(a.data(), s.K, s.M, prepared, 0, s.N, c.data(), s.N, path); });
            std::printf("%zux%zux%zu %s %.3f %.1f\n", s.M, s.N, s.K, name(path), seconds * 1e3,
                        2.0 * double(s.M * s.N * s.K) / seconds * 1e-9);
        }
    }
}
