// GFLOP/s of the f32 product on the calling thread, per instruction-set path, beside the core's
// peak measured by a loop of independent FMAs in the same run.
//
//   quorvix_gemm_bench [M N K ...]     (default: square 256..2048 and the MLP's shapes)
//
// Prints one line per shape and path: "gemm MxNxK path GFLOP/s". Medians over repeats of the
// process's CPU time, which leaves out the time the core spent on other programs of a shared
// machine; run it pinned to one core (taskset -c 2).
//
//   quorvix_gemm_bench --threads T [M N K ...]     (default: the MLP's layers at batch 1 and 64)
//
// The layer of a model instead: constant weights prepared once, bias and Relu in the product, on
// T threads. Prints "layer MxNxK threads T: W us wall, C us cpu, weights read at G GB/s": the
// median wall time of a call, the CPU time all threads spent per call (waking, spinning and
// waiting included), and the weights' bytes over the wall time (what bounds a product of few rows).

#include <immintrin.h>

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/cpu_features.hpp"
#include "quorvix/kernels/gemm.hpp"

namespace {

using qx::bench::seconds_per_call;

// 24 independent chains of FMAs over 16 floats: two FMA units with a latency of four cycles
// stay busy, so this is the core's f32 peak.
__attribute__((target("avx512f"), noinline)) float fma_loop_avx512(size_t iterations) {
    __m512 acc[24];
    for (auto& a : acc)
        a = _mm512_set1_ps(1.0f);
    const __m512 x = _mm512_set1_ps(0.999999f), y = _mm512_set1_ps(1e-7f);
    for (size_t i = 0; i < iterations; ++i)
#pragma GCC unroll 24
        for (auto& a : acc)
            a = _mm512_fmadd_ps(a, x, y);
    __m512 sum = acc[0];
    for (int i = 1; i < 24; ++i)
        sum = _mm512_add_ps(sum, acc[i]);
    return _mm512_reduce_add_ps(sum);
}

__attribute__((target("avx2,fma"), noinline)) float fma_loop_avx2(size_t iterations) {
    __m256 acc[12];
    for (auto& a : acc)
        a = _mm256_set1_ps(1.0f);
    const __m256 x = _mm256_set1_ps(0.999999f), y = _mm256_set1_ps(1e-7f);
    for (size_t i = 0; i < iterations; ++i)
#pragma GCC unroll 12
        for (auto& a : acc)
            a = _mm256_fmadd_ps(a, x, y);
    float out[8];
    __m256 sum = acc[0];
    for (int i = 1; i < 12; ++i)
        sum = _mm256_add_ps(sum, acc[i]);
    _mm256_storeu_ps(out, sum);
    return out[0];
}

volatile float sink;

void peak_rows() {
    constexpr size_t iterations = 1 << 20;
    if (qx::kernels::has_avx512()) {
        const double s = seconds_per_call([] { sink = fma_loop_avx512(iterations); });
        std::printf("peak fma avx512 %.1f\n", iterations * 24.0 * 32 / s / 1e9);
    }
    if (qx::kernels::has_avx2_fma()) {
        const double s = seconds_per_call([] { sink = fma_loop_avx2(iterations); });
        std::printf("peak fma avx2 %.1f\n", iterations * 12.0 * 16 / s / 1e9);
    }
}

void gemm_rows(size_t M, size_t N, size_t K) {
    using qx::kernels::Isa;
    using qx::kernels::detail::GemmAlgorithm;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> a(M * K), b(K * N), c(M * N);
    for (auto& v : a)
        v = dist(rng);
    for (auto& v : b)
        v = dist(rng);
    const qx::kernels::GemmShape shape{false, false, M, N, K, K, N, N};
    const double flops = 2.0 * M * N * K;
    struct Path {
        const char* name;
        Isa isa;
        GemmAlgorithm algorithm;
        bool prepared;
    };
    const Path paths[] = {{"avx512-prepared", Isa::avx512, GemmAlgorithm::panels, true},
                          {"avx512", Isa::avx512, GemmAlgorithm::panels, false},
                          {"avx2-prepared", Isa::avx2, GemmAlgorithm::panels, true},
                          {"blas", Isa::avx512, GemmAlgorithm::blas, false}};
    for (const auto& path : paths) {
        const Isa before = qx::kernels::detail::cap_isa(path.isa);
        if (qx::kernels::cpu_isa() == path.isa || path.algorithm == GemmAlgorithm::blas) {
            const auto prepared = path.prepared ? qx::kernels::prepare_b(shape, b.data()) : nullptr;
            const double s = seconds_per_call([&] {
                qx::kernels::detail::gemm(shape, a.data(), b.data(), c.data(), {}, prepared.get(), path.algorithm);
            });
            std::printf("gemm %zux%zux%zu %s %.1f\n", M, N, K, path.name, flops / s / 1e9);
        }
        qx::kernels::detail::cap_isa(before);
    }
}

double wall_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void layer_rows(size_t threads, size_t M, size_t N, size_t K) {
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> a(M * K), w(N * K), bias(N), c(M * N);
    for (auto* v : {&a, &w, &bias})
        for (auto& x : *v)
            x = dist(rng);
    // The weights N x K, as the CPU plan keeps a constant right operand.
    const qx::kernels::GemmShape shape{false, true, M, N, K, K, K, N};
    const auto prepared = qx::kernels::prepare_b(shape, w.data());
    qx::kernels::Epilogue<float> epilogue;
    epilogue.bias = bias.data();
    epilogue.activation = qx::kernels::Activation::relu;
    const auto call = [&] { qx::kernels::gemm(shape, a.data(), w.data(), c.data(), epilogue, prepared.get()); };
    qx::ThreadArena(threads).execute([&] {
        call();
        size_t calls = 1;
        for (double t0 = wall_seconds(); wall_seconds() - t0 < 0.02; calls *= 2)
            for (size_t i = 0; i < calls; ++i)
                call();
        std::vector<double> walls, cpus;
        for (int r = 0; r < 9; ++r) {
            const double w0 = wall_seconds(), c0 = qx::bench::cpu_seconds();
            for (size_t i = 0; i < calls; ++i)
                call();
            walls.push_back((wall_seconds() - w0) / calls);
            cpus.push_back((qx::bench::cpu_seconds() - c0) / calls);
        }
        std::sort(walls.begin(), walls.end());
        std::sort(cpus.begin(), cpus.end());
        const double wall = walls[walls.size() / 2];
        std::printf("layer %zux%zux%zu threads %zu: %.1f us wall, %.1f us cpu, weights read at %.1f GB/s\n", M, N,
                    K, threads, wall * 1e6, cpus[cpus.size() / 2] * 1e6, 4.0 * N * K / wall / 1e9);
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<size_t> dims;
    size_t threads = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--threads" && i + 1 < argc)
            threads = std::strtoull(argv[++i], nullptr, 10);
        else
            dims.push_back(std::strtoull(argv[i], nullptr, 10));
    }
    if (threads > 0) {
        if (dims.empty())
            dims = {1, 512, 784, 1, 512, 512, 1, 10, 512, 64, 512, 784, 64, 512, 512, 64, 10, 512};
        for (size_t i = 0; i + 2 < dims.size(); i += 3)
            layer_rows(threads, dims[i], dims[i + 1], dims[i + 2]);
        return 0;
    }
    if (dims.empty())
        dims = {256, 256, 256, 512, 512, 512, 1024, 1024, 1024, 2048, 2048, 2048,
                1, 512, 784, 64, 512, 784, 64, 512, 512, 16, 32, 27};
    qx::ThreadArena(1).execute([&] {
        peak_rows();
        for (size_t i = 0; i + 2 < dims.size(); i += 3)
            gemm_rows(dims[i], dims[i + 1], dims[i + 2]);
    });
    return 0;
}
