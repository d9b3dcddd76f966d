// GFLOP/s of f32 convolutions on the calling thread, per algorithm and instruction-set path, over
// the layer shapes of a ResNet-50 at 224x224 (batch 1 by default).
//
//   quorvix_conv_bench [batch [in_channels [threads]]]  (in_channels: only the layers of that many
//                                                        inputs, 0 all of them)
//   quorvix_conv_bench batch mobilenet            (the 1x1 layers of MobileNetV3-large and V2, with
//                                                  a bias)
//   quorvix_conv_bench batch cnn                  (the small network's layers, each with a bias and
//                                                  Relu, then also with its 2x2 max pooling)
//
// Prints one line per shape and path: "conv CinxHxW->Cout kKsS path GFLOP/s"; with the variable
// QX_BENCH_PATH set to a path's name (avx512-winograd), that path alone (for a profile of it); with
// QX_BENCH_RESIDUAL set, each layer adds a bias and a residual and applies Relu. Medians of the
// process's CPU time; run it pinned to one core (taskset -c 2). With threads above 1 the loops run
// on that many threads and the line gives "GFLOP/s(wall) cpu=C": C is the CPU time over the wall
// time, at most the threads; what the threads lose to waiting shows as C below the threads or as
// CPU time spent on waits (run it pinned to as many cores, taskset -c 0-7).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_timing.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/convolution.hpp"
#include "quorvix/kernels/cpu_features.hpp"

namespace {

using qx::bench::times_per_call;
using qx::kernels::Isa;
using qx::kernels::detail::ConvAlgorithm;
using qx::reference::ConvGeometry;

struct Layer {
    size_t in_channels, size, out_channels, kernel, stride;
};

// The distinct convolutions of a ResNet-50 (bottleneck stages at 56, 28, 14 and 7).
constexpr Layer layers[] = {
    {3, 224, 64, 7, 2},     {64, 56, 64, 1, 1},     {64, 56, 64, 3, 1},     {64, 56, 256, 1, 1},
    {256, 56, 64, 1, 1},    {256, 56, 128, 1, 1},   {128, 56, 128, 3, 2},   {256, 56, 512, 1, 2},
    {128, 28, 512, 1, 1},   {512, 28, 128, 1, 1},   {128, 28, 128, 3, 1},   {512, 28, 256, 1, 1},
    {256, 28, 256, 3, 2},   {512, 28, 1024, 1, 2},  {256, 14, 1024, 1, 1},  {1024, 14, 256, 1, 1},
    {256, 14, 256, 3, 1},   {1024, 14, 512, 1, 1},  {512, 14, 512, 3, 2},   {1024, 14, 2048, 1, 2},
    {512, 7, 2048, 1, 1},   {2048, 7, 512, 1, 1},   {512, 7, 512, 3, 1},
};

// The 1x1 layers of MobileNetV3-large and MobileNetV2 at 224x224.
constexpr Layer mobilenet[] = {
    {16, 112, 64, 1, 1},  {16, 112, 16, 1, 1},  {64, 56, 24, 1, 1},   {24, 56, 72, 1, 1},  {72, 56, 24, 1, 1},
    {40, 28, 120, 1, 1},  {120, 28, 40, 1, 1},  {40, 28, 240, 1, 1},   {80, 14, 200, 1, 1}, {184, 14, 80, 1, 1},
    {112, 14, 672, 1, 1}, {672, 14, 112, 1, 1}, {160, 7, 960, 1, 1},   {960, 7, 160, 1, 1}, {32, 112, 16, 1, 1},
    {96, 56, 24, 1, 1},   {144, 28, 32, 1, 1},  {192, 28, 32, 1, 1},   {384, 14, 64, 1, 1}, {576, 14, 96, 1, 1},
    {960, 7, 320, 1, 1},  {320, 7, 1280, 1, 1},
};

// The 3x3 layers of benchmarks/models.py's small network (64x64 input, pooled after each).
constexpr Layer small_network[] = {{3, 64, 16, 3, 1}, {16, 32, 32, 3, 1}, {32, 16, 64, 3, 1}};

void run(const Layer& l, size_t batch, bool cnn, size_t threads, bool biased = false) {
    ConvGeometry g;
    g.batch = batch;
    g.in_channels = l.in_channels;
    g.out_channels = l.out_channels;
    const int64_t pad = static_cast<int64_t>(l.kernel / 2);
    const size_t out = (l.size + 2 * pad - l.kernel) / l.stride + 1;
    g.in = {1, l.size, l.size};
    g.out = {1, out, out};
    g.kernel = {1, l.kernel, l.kernel};
    g.stride = {1, l.stride, l.stride};
    g.pad_begin = {0, pad, pad};
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(batch * g.in_channels * g.in_size()), w(g.out_channels * g.in_channels * g.kernel_size()),
        y(batch * g.out_channels * g.out_size());
    for (auto& v : x)
        v = dist(rng);
    for (auto& v : w)
        v = dist(rng);
    const double flops = 2.0 * y.size() * g.in_channels * g.kernel_size();
    std::vector<float> bias(g.out_channels, 0.1f), residual;
    qx::kernels::Epilogue<float> e;
    if (cnn || biased)
        e.bias = bias.data();
    if (cnn) {
        e.activation = qx::kernels::Activation::relu;
    }
    if (std::getenv("QX_BENCH_RESIDUAL")) {
        // As a bottleneck's last layer: bias, the shortcut's values, then Relu.
        residual.assign(y.size(), 0.5f);
        e.bias = bias.data();
        e.residual = residual.data();
        e.activation = qx::kernels::Activation::relu;
    }
    struct Path {
        const char* name;
        Isa isa;
        ConvAlgorithm algorithm;
    };
    const Path paths[] = {{"avx512-auto", Isa::avx512, ConvAlgorithm::automatic},
                          {"avx512-direct", Isa::avx512, ConvAlgorithm::direct},
                          {"avx512-im2col", Isa::avx512, ConvAlgorithm::im2col},
                          {"avx512-winograd", Isa::avx512, ConvAlgorithm::winograd},
                          {"avx2-auto", Isa::avx2, ConvAlgorithm::automatic},
                          {"avx2-direct", Isa::avx2, ConvAlgorithm::direct},
                          {"avx2-im2col", Isa::avx2, ConvAlgorithm::im2col}};
    for (const auto& path : paths) {
        const Isa before = qx::kernels::detail::cap_isa(path.isa);
        const char* only_path = std::getenv("QX_BENCH_PATH");
        if (qx::kernels::cpu_isa() == path.isa && (!only_path || std::string(path.name) == only_path)) {
            const auto prepared = qx::kernels::prepare_filters(w.data(), g);
            for (const bool pooled : cnn ? std::vector<bool>{false, true} : std::vector<bool>{false}) {
                e.max_pool_2x2 = pooled;
                const auto t = times_per_call([&] {
                    qx::kernels::detail::convolution(x.data(), w.data(), y.data(), g, e, prepared.get(),
                                                     path.algorithm);
                });
                std::printf("conv %zux%zux%zu->%zu k%zus%zu %s%s ", l.in_channels, l.size, l.size, l.out_channels,
                            l.kernel, l.stride, path.name, pooled ? "-pooled" : "");
                if (threads > 1)
                    std::printf("%.1f cpu=%.2f\n", flops / t.wall / 1e9, t.cpu / t.wall);
                else
                    std::printf("%.1f\n", flops / t.cpu / 1e9);
            }
        }
        qx::kernels::detail::cap_isa(before);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const size_t batch = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1;
    const bool cnn = argc > 2 && std::string(argv[2]) == "cnn";
    const bool mobile = argc > 2 && std::string(argv[2]) == "mobilenet";
    const size_t only = argc > 2 && !cnn && !mobile ? std::strtoull(argv[2], nullptr, 10) : 0;
    const size_t threads = argc > 3 ? std::max<size_t>(1, std::strtoull(argv[3], nullptr, 10)) : 1;
    qx::ThreadArena(threads).execute([&] {
        if (mobile)
            for (const auto& l : mobilenet)
                run(l, batch, false, threads, true);
        else if (cnn)
            for (const auto& l : small_network)
                run(l, batch, true, threads);
        else
            for (const auto& l : layers)
                if (only == 0 || l.in_channels == only)
                    run(l, batch, false, threads);
    });
    return 0;
}
