// Single-thread depthwise convolutions (one channel per group) at the shapes of a MobileNetV3
// backbone and MobileNetV2's 7x7 layers, per instruction-set path: baseline is the generic row loop, avx2 and avx512 the
// vector kernels (channels-last blocks, or the planar form where the rows are wide enough).
//
//   taskset -c 2 build/dev/benchmarks/quorvix_depthwise_bench
//
// Prints "<channels>x<size> k<window> s<stride> <path> <ms> <GFLOP/s>": medians over repeats of
// the process's CPU time, with a ReLU fused as the network has it.

#include <cstdio>
#include <random>
#include <vector>

#include "bench_timing.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/convolution.hpp"
#include "quorvix/kernels/cpu_features.hpp"

namespace {

struct Layer {
    size_t channels, size, window, stride;
};

const Layer layers[] = {
    {16, 112, 3, 1}, {64, 112, 3, 2}, {72, 56, 3, 1}, {72, 56, 5, 2}, {120, 28, 5, 1}, {240, 28, 3, 2},
    {200, 14, 3, 1}, {480, 14, 3, 1}, {576, 14, 3, 1}, {672, 14, 5, 2}, {960, 7, 5, 1},
    {576, 14, 3, 2}, {960, 7, 3, 1},
};

qx::reference::ConvGeometry geometry(const Layer& l) {
    qx::reference::ConvGeometry g;
    g.batch = 1;
    g.groups = l.channels;
    g.in_channels = 1;
    g.out_channels = 1;
    g.in = {1, l.size, l.size};
    g.kernel = {1, l.window, l.window};
    g.stride = {1, l.stride, l.stride};
    g.dilation = {1, 1, 1};
    const auto pad = static_cast<int64_t>(l.window / 2);
    g.pad_begin = {0, pad, pad};
    const size_t out = (l.size + 2 * l.window / 2 - l.window) / l.stride + 1;
    g.out = {1, out, out};
    return g;
}

}  // namespace

int main() {
    using qx::kernels::Isa;
    const struct {
        const char* name;
        Isa isa;
    } paths[] = {{"baseline", Isa::baseline}, {"avx2", Isa::avx2}, {"avx512", Isa::avx512}};
    std::mt19937 random(7);
    std::uniform_real_distribution<float> values(-1.0f, 1.0f);
    qx::ThreadArena(1).execute([&] {
        for (const auto& layer : layers) {
            const auto g = geometry(layer);
            std::vector<float> data(g.groups * g.in_size()), filters(g.groups * g.kernel_size()),
                bias(g.groups), out(g.groups * g.out_size());
            for (auto* v : {&data, &filters, &bias})
                for (auto& x : *v)
                    x = values(random);
            qx::kernels::Epilogue<float> e;
            e.bias = bias.data();
            e.activation = qx::kernels::Activation::relu;
            const double flop = 2.0 * static_cast<double>(g.groups * g.out_size() * g.kernel_size());
            for (const auto& path : paths) {
                const Isa before = qx::kernels::detail::cap_isa(path.isa);
                if (qx::kernels::cpu_isa() == path.isa) {
                    const double s = qx::bench::seconds_per_call(
                        [&] { qx::kernels::convolution(data.data(), filters.data(), out.data(), g, e); });
                    std::printf("%zux%zu k%zu s%zu %s %.3f %.1f\n", layer.channels, layer.size, layer.window,
                                layer.stride, path.name, s * 1e3, flop / s / 1e9);
                }
                qx::kernels::detail::cap_isa(before);
            }
        }
    });
    return 0;
}
