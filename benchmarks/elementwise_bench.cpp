// Elements per second of the float activations on the calling thread: the former scalar forms
// (std::erf and the per-value formulas the operations ran before their arrays were vectorised)
// beside the array forms of math.hpp in each instruction set's lanes, and softmax over rows.
//
//   quorvix_elementwise_bench [count] [range]
//
// count values (default 16384, which stay in the caches) drawn evenly from [-range, range]
// (default 8; activations of trained layers mostly lie within 2).
//
// Prints one line per function and path: "<function> <path> <million elements/s>". Medians over
// repeats of the process's CPU time; run it pinned to one core (taskset -c 2).

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "bench_timing.hpp"
#include "quorvix/kernels/cpu_features.hpp"
#include "quorvix/kernels/math.hpp"

namespace {

using qx::kernels::FloatFunction;
using qx::kernels::Isa;

struct Function {
    const char* name;
    FloatFunction function;
    float (*scalar)(float);  // the form evaluate used before
};

const float sqrt_half = 0.70710678118654752f;
const float gelu_k = 0.79788456080286536f;

const Function functions[] = {
    {"exp", FloatFunction::exp, [](float x) { return qx::kernels::Exp{}(x); }},
    {"tanh", FloatFunction::tanh, [](float x) { return qx::kernels::Tanh{}(x); }},
    {"sigmoid", FloatFunction::sigmoid, [](float x) { return qx::kernels::Sigmoid{}(x); }},
    {"erf", FloatFunction::erf, [](float x) { return std::erf(x); }},
    {"gelu_erf", FloatFunction::gelu_erf, [](float x) { return 0.5f * x * (1 + std::erf(x * sqrt_half)); }},
    {"gelu_tanh", FloatFunction::gelu_tanh,
     [](float x) { return 0.5f * x * (1 + qx::kernels::Tanh{}(gelu_k * (x + 0.044715f * x * x * x))); }},
    {"swish", FloatFunction::swish, [](float x) { return x * qx::kernels::Sigmoid{}(x); }},
};

}  // namespace

int main(int argc, char** argv) {
    const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 16384;
    std::mt19937 random(7);
    const float range = argc > 2 ? std::strtof(argv[2], nullptr) : 8.0f;
    std::uniform_real_distribution<float> values(-range, range);
    std::vector<float> x(n), y(n);
    for (auto& v : x)
        v = values(random);
    const struct {
        const char* name;
        Isa isa;
    } paths[] = {{"baseline", Isa::baseline}, {"avx2", Isa::avx2}, {"avx512", Isa::avx512}};
    volatile float sink = 0;
    for (const auto& f : functions) {
        const double scalar = qx::bench::seconds_per_call([&] {
            for (size_t i = 0; i < n; ++i)
                y[i] = f.scalar(x[i]);
            sink = y[n / 2];
        });
        std::printf("%s scalar %.0f\n", f.name, static_cast<double>(n) / scalar / 1e6);
        for (const auto& path : paths) {
            const Isa before = qx::kernels::detail::cap_isa(path.isa);
            if (qx::kernels::cpu_isa() == path.isa) {
                const double s = qx::bench::seconds_per_call([&] {
                    qx::kernels::map_f32(f.function, x.data(), y.data(), n);
                    sink = y[n / 2];
                });
                std::printf("%s %s %.0f\n", f.name, path.name, static_cast<double>(n) / s / 1e6);
            }
            qx::kernels::detail::cap_isa(before);
        }
    }
    // Softmax over rows of 128 values (attention over 128 positions).
    constexpr size_t row = 128;
    for (const auto& path : paths) {
        const Isa before = qx::kernels::detail::cap_isa(path.isa);
        if (qx::kernels::cpu_isa() == path.isa && n >= row) {
            const double s = qx::bench::seconds_per_call([&] {
                for (size_t r = 0; r + row <= n; r += row)
                    qx::kernels::softmax_row_f32(x.data() + r, y.data() + r, row, false);
                sink = y[n / 2];
            });
            std::printf("softmax_row%zu %s %.0f\n", row, path.name, static_cast<double>(n / row * row) / s / 1e6);
        }
        qx::kernels::detail::cap_isa(before);
    }
    return 0;
}
