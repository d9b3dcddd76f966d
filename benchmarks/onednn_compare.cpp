// Our f32 convolutions and products beside oneDNN's primitives, shape by shape, in GFLOP/s: the
// layers of ResNet-50, MobileNetV3-large's 1x1 and depthwise convolutions, VGG's 3x3 ones (all at
// 224x224, batch 1), and the products of BERT-base and Llama-7B at 1, 16, 128 and 512 rows.
//
//   quorvix_onednn_compare [threads [family]]      (family: resnet50, mobilenetv3, vgg, bert,
//                                                   llama; default all)
//
// Ours runs the entry the compiled plan runs: filters prepared once for this size
// (prepare_filters), or the product's weights laid out in panels where the plan lays them out
// (reads_prepared_alone), with a bias (and Relu for the convolutions) in the epilogue. oneDNN runs
// as a runtime would use it: one primitive made once, weights reordered once into the format it
// prefers, bias and Relu fused. Its convolutions run three ways: on our planar NCHW data as it is
// ("nchw"); in the layout it prefers, the data reordered into it and the result back on each call
// ("reordered": what a step of a planar runtime would cost); and in that layout without the
// reorders ("blocked": the ceiling of a runtime that keeps all its activations so). The ratios are
// oneDNN's speed over ours, above 1 where it is faster: "planar" the better of the first two.
//
// Before timing, each shape's results are checked against each other: the largest difference
// over the largest value of ours at most 1e-4, else the row says MISMATCH, is not timed, and the
// program exits with 1.
//
// Prints a Markdown table of the convolutions, then one of the products, a row per shape. At 1
// thread GFLOP/s come from the process's CPU time: run it pinned (taskset -c 2). With more threads
// they come from wall time: run it pinned to as many cores (taskset -c 0-7), and with oneDNN on
// OpenMP threads, with OMP_WAIT_POLICY=passive on a shared machine (the threads' default spinning
// waits there made its steps 15 to 1000 times slower). Both libraries alternate, twice, and each
// keeps its better median.

#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_timing.hpp"
#include "quorvix/base/parallel.hpp"
#include "quorvix/kernels/convolution.hpp"
#include "quorvix/kernels/gemm.hpp"

#if DNNL_CPU_THREADING_RUNTIME == DNNL_RUNTIME_OMP
#include <omp.h>
#endif

namespace {

using dnnl::memory;
using qx::reference::ConvGeometry;

struct Conv {
    size_t in_channels, size, out_channels, kernel, stride, groups;
};

struct Product {
    size_t K, N;
};

// The distinct convolutions of a ResNet-50 (bottleneck stages at 56, 28, 14 and 7).
constexpr Conv resnet50[] = {
    {3, 224, 64, 7, 2, 1},     {64, 56, 64, 1, 1, 1},     {64, 56, 64, 3, 1, 1},     {64, 56, 256, 1, 1, 1},
    {256, 56, 64, 1, 1, 1},    {256, 56, 128, 1, 1, 1},   {128, 56, 128, 3, 2, 1},   {256, 56, 512, 1, 2, 1},
    {128, 28, 512, 1, 1, 1},   {512, 28, 128, 1, 1, 1},   {128, 28, 128, 3, 1, 1},   {512, 28, 256, 1, 1, 1},
    {256, 28, 256, 3, 2, 1},   {512, 28, 1024, 1, 2, 1},  {256, 14, 1024, 1, 1, 1},  {1024, 14, 256, 1, 1, 1},
    {256, 14, 256, 3, 1, 1},   {1024, 14, 512, 1, 1, 1},  {512, 14, 512, 3, 2, 1},   {1024, 14, 2048, 1, 2, 1},
    {512, 7, 2048, 1, 1, 1},   {2048, 7, 512, 1, 1, 1},   {512, 7, 512, 3, 1, 1},
};

// MobileNetV3-large's distinct expansion and projection (1x1) and depthwise convolutions.
constexpr Conv mobilenetv3[] = {
    {16, 112, 16, 1, 1, 1},    {16, 112, 64, 1, 1, 1},    {64, 56, 24, 1, 1, 1},     {24, 56, 72, 1, 1, 1},
    {72, 56, 24, 1, 1, 1},     {72, 28, 40, 1, 1, 1},     {40, 28, 120, 1, 1, 1},    {120, 28, 40, 1, 1, 1},
    {40, 28, 240, 1, 1, 1},    {240, 14, 80, 1, 1, 1},    {80, 14, 200, 1, 1, 1},    {200, 14, 80, 1, 1, 1},
    {80, 14, 184, 1, 1, 1},    {184, 14, 80, 1, 1, 1},    {80, 14, 480, 1, 1, 1},    {480, 14, 112, 1, 1, 1},
    {112, 14, 672, 1, 1, 1},   {672, 14, 112, 1, 1, 1},   {672, 7, 160, 1, 1, 1},    {160, 7, 960, 1, 1, 1},
    {960, 7, 160, 1, 1, 1},
    {16, 112, 16, 3, 1, 16},   {64, 112, 64, 3, 2, 64},   {72, 56, 72, 3, 1, 72},    {72, 56, 72, 5, 2, 72},
    {120, 28, 120, 5, 1, 120}, {240, 28, 240, 3, 2, 240}, {200, 14, 200, 3, 1, 200}, {184, 14, 184, 3, 1, 184},
    {480, 14, 480, 3, 1, 480}, {672, 14, 672, 3, 1, 672}, {672, 14, 672, 5, 2, 672}, {960, 7, 960, 5, 1, 960},
};

// VGG-19's distinct 3x3 convolutions.
constexpr Conv vgg[] = {
    {3, 224, 64, 3, 1, 1},   {64, 224, 64, 3, 1, 1},  {64, 112, 128, 3, 1, 1}, {128, 112, 128, 3, 1, 1},
    {128, 56, 256, 3, 1, 1}, {256, 56, 256, 3, 1, 1}, {256, 28, 512, 3, 1, 1}, {512, 28, 512, 3, 1, 1},
    {512, 14, 512, 3, 1, 1},
};

// Weights as K x N (the MatMul of a linear layer): BERT-base's attention projection and
// feed-forward pair; Llama-7B's attention projections, gate/up and down projections.
constexpr Product bert[] = {{768, 768}, {768, 3072}, {3072, 768}};
constexpr Product llama[] = {{4096, 4096}, {4096, 11008}, {11008, 4096}};
constexpr size_t product_rows[] = {1, 16, 128, 512};

std::vector<float> random_values(size_t count, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(count);
    for (auto& x : v)
        x = dist(rng);
    return v;
}

// The largest difference over the largest magnitude of `truth`.
double relative_error(const std::vector<float>& got, const std::vector<float>& truth) {
    double diff = 0, scale = 0;
    for (size_t i = 0; i < truth.size(); ++i) {
        diff = std::max(diff, std::abs(static_cast<double>(got[i]) - truth[i]));
        scale = std::max(scale, std::abs(static_cast<double>(truth[i])));
    }
    return scale > 0 ? diff / scale : diff;
}

class Runner {
public:
    explicit Runner(size_t threads) : m_threads(threads), m_stream(m_engine) {}

    dnnl::engine& engine() { return m_engine; }

    // Runs the primitive on its arguments and waits for it.
    void execute(const dnnl::primitive& p, const std::unordered_map<int, memory>& args) {
        p.execute(m_stream, args);
        m_stream.wait();
    }

    // `from` copied into a new memory of `desc` (weights into the primitive's format, once).
    memory reordered(const memory& from, const memory::desc& desc) {
        memory to(desc, m_engine);
        execute(dnnl::reorder(from, to), {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, to}});
        return to;
    }

    // Seconds per call: CPU time on one thread, wall time on several.
    double seconds(const std::function<void()>& fn) const {
        const auto t = qx::bench::times_per_call(fn);
        return m_threads > 1 ? t.wall : t.cpu;
    }

private:
    size_t m_threads;
    dnnl::engine m_engine{dnnl::engine::kind::cpu, 0};
    dnnl::stream m_stream;
};

// The start of a row: alternates the candidates twice, prints each one's GFLOP/s from its better
// median, and returns those medians (seconds per call).
std::vector<double> print_times(const Runner& runner, const char* family, const std::string& shape, double flops,
                                const std::vector<std::function<void()>>& candidates) {
    std::vector<double> best(candidates.size(), 1e30);
    for (int round = 0; round < 2; ++round)
        for (size_t i = 0; i < candidates.size(); ++i)
            best[i] = std::min(best[i], runner.seconds(candidates[i]));
    std::printf("| %s | %s |", family, shape.c_str());
    for (const double s : best)
        std::printf(" %.1f |", flops / s / 1e9);
    return best;
}

// Whether `error` (relative_error) is past the bound; then prints the shape's row as a mismatch.
bool mismatch(const char* family, const std::string& shape, double error) {
    if (error <= 1e-4)
        return false;
    std::printf("| %s | %s | MISMATCH: relative error %.2g |\n", family, shape.c_str(), error);
    std::fflush(stdout);
    return true;
}

// Returns false where the results disagree.
bool compare_conv(Runner& runner, const char* family, const Conv& c) {
    ConvGeometry g;
    g.batch = 1;
    g.groups = c.groups;
    g.in_channels = c.in_channels / c.groups;
    g.out_channels = c.out_channels / c.groups;
    const size_t pad = c.kernel / 2, out = (c.size + 2 * pad - c.kernel) / c.stride + 1;
    g.in = {1, c.size, c.size};
    g.out = {1, out, out};
    g.kernel = {1, c.kernel, c.kernel};
    g.stride = {1, c.stride, c.stride};
    g.pad_begin = {0, static_cast<int64_t>(pad), static_cast<int64_t>(pad)};
    const auto x = random_values(c.in_channels * c.size * c.size, 1);
    const auto w = random_values(c.out_channels * g.in_channels * c.kernel * c.kernel, 2);
    const auto bias = random_values(c.out_channels, 3);
    std::vector<float> ours(c.out_channels * out * out), theirs(ours.size()), blocked_out(ours.size());
    const double flops = 2.0 * ours.size() * g.in_channels * c.kernel * c.kernel;

    qx::kernels::Epilogue<float> e;
    e.bias = bias.data();
    e.activation = qx::kernels::Activation::relu;
    const auto prepared = qx::kernels::prepare_filters(w.data(), g, true);
    auto run_ours = [&] { qx::kernels::convolution(x.data(), w.data(), ours.data(), g, e, prepared.get()); };

    using tag = memory::format_tag;
    const auto f32 = memory::data_type::f32;
    const auto ci = static_cast<memory::dim>(c.in_channels), co = static_cast<memory::dim>(c.out_channels);
    const auto hw = static_cast<memory::dim>(c.size), ohw = static_cast<memory::dim>(out);
    const auto k = static_cast<memory::dim>(c.kernel), gr = static_cast<memory::dim>(c.groups);
    const memory::dims src_dims{1, ci, hw, hw}, dst_dims{1, co, ohw, ohw};
    const memory::dims w_dims = c.groups > 1 ? memory::dims{gr, co / gr, ci / gr, k, k} : memory::dims{co, ci, k, k};
    const memory::dims strides{static_cast<memory::dim>(c.stride), static_cast<memory::dim>(c.stride)};
    const memory::dims padding{static_cast<memory::dim>(pad), static_cast<memory::dim>(pad)};
    dnnl::post_ops relu;
    relu.append_eltwise(dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
    dnnl::primitive_attr attr;
    attr.set_post_ops(relu);
    auto& eng = runner.engine();
    const memory user_w({w_dims, f32, c.groups > 1 ? tag::goihw : tag::oihw}, eng, const_cast<float*>(w.data()));
    const memory b({{co}, f32, tag::a}, eng, const_cast<float*>(bias.data()));
    const memory src({src_dims, f32, tag::nchw}, eng, const_cast<float*>(x.data()));
    const memory dst({dst_dims, f32, tag::nchw}, eng, theirs.data());

    // A primitive for these data and result formats, its weights reordered once.
    auto make = [&](tag data_format) {
        const dnnl::convolution_forward::primitive_desc pd(
            eng, dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
            {src_dims, f32, data_format}, {w_dims, f32, tag::any}, {{co}, f32, tag::a}, {dst_dims, f32, data_format},
            strides, padding, padding, attr);
        return std::make_pair(pd, runner.reordered(user_w, pd.weights_desc()));
    };
    const auto [planar_pd, planar_w] = make(tag::nchw);
    const dnnl::convolution_forward planar(planar_pd);
    auto run_planar = [&] {
        runner.execute(planar, {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, planar_w}, {DNNL_ARG_BIAS, b}, {DNNL_ARG_DST, dst}});
    };
    const auto [blocked_pd, blocked_w] = make(tag::any);
    const dnnl::convolution_forward blocked(blocked_pd);
    const memory blocked_src = runner.reordered(src, blocked_pd.src_desc());
    const memory blocked_dst(blocked_pd.dst_desc(), eng);
    auto run_blocked = [&] {
        runner.execute(blocked, {{DNNL_ARG_SRC, blocked_src},
                                 {DNNL_ARG_WEIGHTS, blocked_w},
                                 {DNNL_ARG_BIAS, b},
                                 {DNNL_ARG_DST, blocked_dst}});
    };

    // What a planar runtime would run with the blocked primitive: its data reordered in and out.
    const dnnl::reorder to_blocked(src, blocked_src), from_blocked(blocked_dst, dst);
    auto run_reordering = [&] {
        runner.execute(to_blocked, {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, blocked_src}});
        run_blocked();
        runner.execute(from_blocked, {{DNNL_ARG_FROM, blocked_dst}, {DNNL_ARG_TO, dst}});
    };

    char shape[80];
    std::snprintf(shape, sizeof shape, "%zux%zux%zu->%zu k%zu s%zu%s", c.in_channels, c.size, c.size,
                  c.out_channels, c.kernel, c.stride, c.groups > 1 ? " dw" : "");
    run_ours();
    run_planar();
    run_blocked();
    const memory blocked_result({dst_dims, f32, tag::nchw}, eng, blocked_out.data());
    runner.execute(dnnl::reorder(blocked_dst, blocked_result),
                   {{DNNL_ARG_FROM, blocked_dst}, {DNNL_ARG_TO, blocked_result}});
    if (mismatch(family, shape, std::max(relative_error(theirs, ours), relative_error(blocked_out, ours))))
        return false;
    const auto t = print_times(runner, family, shape, flops, {run_ours, run_planar, run_reordering, run_blocked});
    // oneDNN's speed over ours (above 1 where it is faster): on planar data, and in its own layout.
    std::printf(" %.2f | %.2f | %s / %s |\n", t[0] / std::min(t[1], t[2]), t[0] / t[3], planar_pd.impl_info_str(),
                blocked_pd.impl_info_str());
    std::fflush(stdout);
    return true;
}

bool compare_product(Runner& runner, const char* family, const Product& p, size_t rows) {
    const qx::kernels::GemmShape s{false, false, rows, p.N, p.K, p.K, p.N, p.N};
    const auto x = random_values(rows * p.K, 1);
    const auto w = random_values(p.K * p.N, 2);
    const auto bias = random_values(p.N, 3);
    std::vector<float> ours(rows * p.N), theirs(ours.size());
    const double flops = 2.0 * rows * p.N * p.K;

    qx::kernels::Epilogue<float> e;
    e.bias = bias.data();
    // As the plan's product step: the panels where they serve every run, else the BLAS on the weights.
    const auto prepared = qx::kernels::reads_prepared_alone(s) ? qx::kernels::prepare_b(s, w.data()) : nullptr;
    auto run_ours = [&] {
        qx::kernels::gemm<float>(s, x.data(), prepared ? nullptr : w.data(), ours.data(), e, prepared.get());
    };

    using tag = memory::format_tag;
    const auto f32 = memory::data_type::f32;
    const auto m = static_cast<memory::dim>(rows), k = static_cast<memory::dim>(p.K), n = static_cast<memory::dim>(p.N);
    auto& eng = runner.engine();
    const dnnl::matmul::primitive_desc pd(eng, {{m, k}, f32, tag::ab}, {{k, n}, f32, tag::any}, {{1, n}, f32, tag::ab},
                                          {{m, n}, f32, tag::ab});
    const memory src({{m, k}, f32, tag::ab}, eng, const_cast<float*>(x.data()));
    const memory user_w({{k, n}, f32, tag::ab}, eng, const_cast<float*>(w.data()));
    const memory weights = runner.reordered(user_w, pd.weights_desc());
    const memory b({{1, n}, f32, tag::ab}, eng, const_cast<float*>(bias.data()));
    const memory dst({{m, n}, f32, tag::ab}, eng, theirs.data());
    const dnnl::matmul product(pd);
    auto run_theirs = [&] {
        runner.execute(product, {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, weights}, {DNNL_ARG_BIAS, b}, {DNNL_ARG_DST, dst}});
    };

    char shape[80];
    std::snprintf(shape, sizeof shape, "%zux%zux%zu (MxKxN)", rows, p.K, p.N);
    run_ours();
    run_theirs();
    if (mismatch(family, shape, relative_error(theirs, ours)))
        return false;
    const auto t = print_times(runner, family, shape, flops, {run_ours, run_theirs});
    std::printf(" %.2f | %s / %s |\n", t[0] / t[1], prepared ? "panels" : "blas", pd.impl_info_str());
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const size_t threads = argc > 1 ? std::max<size_t>(1, std::strtoull(argv[1], nullptr, 10)) : 1;
    const std::string only = argc > 2 ? argv[2] : "";
#if DNNL_CPU_THREADING_RUNTIME == DNNL_RUNTIME_OMP
    omp_set_num_threads(static_cast<int>(threads));
#endif
    // Other threading runtimes: a TBB build runs oneDNN on TBB's own threads (every core), the
    // sequential one on the calling thread.
    const dnnl::version_t* v = dnnl::version();
    std::printf("oneDNN %d.%d.%d, %zu thread(s), GFLOP/s (%s time)\n\n", v->major, v->minor, v->patch, threads,
                threads > 1 ? "wall" : "CPU");
    bool agree = true;
    qx::ThreadArena(threads).execute([&] {
        Runner runner(threads);
        auto wanted = [&](const char* family) { return only.empty() || only == family; };
        const std::pair<const char*, std::vector<Conv>> convs[] = {
            {"resnet50", {std::begin(resnet50), std::end(resnet50)}},
            {"mobilenetv3", {std::begin(mobilenetv3), std::end(mobilenetv3)}},
            {"vgg", {std::begin(vgg), std::end(vgg)}}};
        std::printf("| convolution | shape | ours | oneDNN nchw | oneDNN reordered | oneDNN blocked | planar / ours "
                    "| blocked / ours | oneDNN's kernels |\n|---|---|---:|---:|---:|---:|---:|---:|---|\n");
        for (const auto& [family, table] : convs)
            if (wanted(family))
                for (const Conv& c : table)
                    agree = compare_conv(runner, family, c) && agree;
        const std::pair<const char*, std::vector<Product>> products[] = {
            {"bert", {std::begin(bert), std::end(bert)}}, {"llama", {std::begin(llama), std::end(llama)}}};
        std::printf("\n| product | shape | ours | oneDNN | oneDNN / ours | kernels (ours / oneDNN's) |\n"
                    "|---|---|---:|---:|---:|---|\n");
        for (const auto& [family, table] : products)
            if (wanted(family))
                for (const size_t rows : product_rows)
                    for (const Product& p : table)
                        agree = compare_product(runner, family, p, rows) && agree;
    });
    return agree ? 0 : 1;
}
