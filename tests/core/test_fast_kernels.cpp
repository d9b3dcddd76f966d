// The fast CPU kernels against the reference kernels they replace, over tables of shapes,
// strides, paddings, groups, transposes and element types; and the parallel loops under them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "../../src/core/src/kernels/convolution.hpp"
#include "../../src/core/src/kernels/gemm.hpp"
#include "../../src/core/src/reference/convolution.hpp"
#include "../../src/core/src/reference/gemm.hpp"
#include "quorvix/core/parallel.hpp"

using namespace qx;

namespace {

template <class T>
std::vector<T> random_values(size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<T> values(count);
    if constexpr (std::is_floating_point_v<T>) {
        std::uniform_real_distribution<double> dist(-1.0, 1.0);
        for (auto& v : values)
            v = static_cast<T>(dist(rng));
    } else {
        std::uniform_int_distribution<int> dist(-50, 50);
        for (auto& v : values)
            v = static_cast<T>(dist(rng));
    }
    return values;
}

// Floats agree up to the rounding of a different summation order over `terms` products of
// values in [-1, 1]; integers exactly.
template <class T>
void expect_close(const std::vector<T>& actual, const std::vector<T>& expected, size_t terms) {
    ASSERT_EQ(actual.size(), expected.size());
    const double eps = std::is_same_v<T, float> ? 1e-6 : 1e-14;
    for (size_t i = 0; i < actual.size(); ++i) {
        if constexpr (std::is_floating_point_v<T>)
            ASSERT_NEAR(actual[i], expected[i], eps * (4.0 + static_cast<double>(terms))) << "at " << i;
        else
            ASSERT_EQ(actual[i], expected[i]) << "at " << i;
    }
}

// --- Parallel loops --------------------------------------------------------------------------

TEST(Parallel, LoopsCoverEveryIndexOnce) {
    for (const auto& [n, grain] : std::vector<std::pair<size_t, size_t>>{{0, 1}, {1, 1}, {7, 3}, {1000, 1}, {100000, 64}, {5, 0}}) {
        std::vector<std::atomic<int>> hits(n);
        parallel_for(n, grain, [&](size_t begin, size_t end) {
            EXPECT_TRUE(begin < end && end <= n);
            EXPECT_TRUE(end - begin >= std::min(std::max<size_t>(grain, 1), n));
            for (size_t i = begin; i < end; ++i)
                ++hits[i];
        });
        for (size_t i = 0; i < n; ++i)
            ASSERT_EQ(hits[i], 1) << "n " << n << " index " << i;
    }
    std::vector<std::atomic<int>> cells(6 * 9);
    parallel_for_2d(6, 9, [&](size_t i, size_t j) { ++cells[i * 9 + j]; });
    for (auto& c : cells)
        EXPECT_EQ(c, 1);
}

TEST(Parallel, ExceptionsReachTheCaller) {
    EXPECT_THROW(parallel_for(1000, [](size_t i) {
                     if (i == 517)
                         throw std::runtime_error("item 517");
                 }),
                 std::runtime_error);
    EXPECT_THROW(ThreadArena(2).execute([] { throw std::runtime_error("region"); }), std::runtime_error);
}

TEST(Parallel, ArenasBoundTheThreads) {
    EXPECT_GE(hardware_threads(), 1u);
    for (const size_t limit : {size_t{1}, size_t{2}, size_t{3}}) {
        std::mutex mutex;
        std::set<std::thread::id> seen;
        size_t inside = 0;
        ThreadArena arena(limit);
        EXPECT_EQ(arena.threads(), limit);
        arena.execute([&] {
            inside = max_threads();
            parallel_for(64, [&](size_t) {
                // Long enough items that idle threads would join if they were allowed.
                volatile double sink = 0;
                for (int k = 0; k < 20000; ++k)
                    sink = sink + std::sqrt(static_cast<double>(k));
                std::lock_guard<std::mutex> lock(mutex);
                seen.insert(std::this_thread::get_id());
            });
        });
        EXPECT_EQ(inside, limit);
        EXPECT_LE(seen.size(), limit);
    }
    // A one-thread region runs its loops inline on the caller.
    const auto caller = std::this_thread::get_id();
    run_with_threads(1, [&] {
        parallel_for(1000, [&](size_t) { EXPECT_EQ(std::this_thread::get_id(), caller); });
    });
    EXPECT_EQ(ThreadArena().threads(), hardware_threads());
}

// --- Matrix products ---------------------------------------------------------------------------

struct GemmCase {
    size_t M, N, K;
    bool ta, tb;
    size_t pad;  // extra elements per stored row
};

const std::vector<GemmCase> gemm_cases = {
    {1, 1, 1, false, false, 0},   {3, 5, 7, false, false, 0},   {3, 5, 7, true, false, 2},
    {3, 5, 7, false, true, 1},    {3, 5, 7, true, true, 3},     {1, 300, 90, false, false, 0},
    {1, 300, 90, false, true, 5}, {1, 300, 90, true, false, 0}, {130, 200, 70, false, false, 0},
    {130, 200, 70, true, true, 4}, {257, 33, 129, false, true, 0}, {64, 520, 16, true, false, 0},
    {9, 4, 0, false, false, 0},   {0, 4, 3, false, false, 0},
};

template <class T>
void check_gemm(const GemmCase& c, size_t count) {
    SCOPED_TRACE(::testing::Message() << c.M << "x" << c.N << "x" << c.K << " ta " << c.ta << " tb " << c.tb
                                      << " pad " << c.pad << " count " << count);
    const size_t lda = (c.ta ? c.M : c.K) + c.pad, ldb = (c.tb ? c.K : c.N) + c.pad, ldc = c.N + c.pad;
    const size_t a_size = (c.ta ? c.K : c.M) * lda, b_size = (c.tb ? c.N : c.K) * ldb, c_size = c.M * ldc;
    const auto a = random_values<T>(a_size * count + 1, 1);
    const auto b = random_values<T>(b_size * count + 1, 2);
    // Padding columns of C keep a marker the kernels must not touch.
    std::vector<T> expected(c_size * count + 1, T(7)), actual = expected;
    std::vector<const T*> as, bs;
    std::vector<T*> cs;
    for (size_t i = 0; i < count; ++i) {
        reference::gemm<T>(c.ta, c.tb, c.M, c.N, c.K, a.data() + i * a_size, lda, b.data() + i * b_size, ldb,
                           expected.data() + i * c_size, ldc);
        as.push_back(a.data() + i * a_size);
        bs.push_back(b.data() + i * b_size);
        cs.push_back(actual.data() + i * c_size);
    }
    const kernels::GemmShape shape{c.ta, c.tb, c.M, c.N, c.K, lda, ldb, ldc};
    if (count == 1)
        kernels::gemm<T>(shape, a.data(), b.data(), actual.data());
    else
        kernels::gemm_batch<T>(shape, count, as.data(), bs.data(), cs.data());
    expect_close(actual, expected, c.K);
}

template <class T>
class FastGemm : public ::testing::Test {};
using GemmTypes = ::testing::Types<float, double, int32_t, int64_t>;
TYPED_TEST_SUITE(FastGemm, GemmTypes);

TYPED_TEST(FastGemm, MatchesReference) {
    for (const auto& c : gemm_cases) {
        check_gemm<TypeParam>(c, 1);
        check_gemm<TypeParam>(c, 3);
    }
    // Tiles split differently with fewer threads; the serial form is one tile.
    ThreadArena(3).execute([] { check_gemm<TypeParam>({130, 200, 70, false, true, 1}, 2); });
    const GemmCase c{37, 45, 29, true, false, 0};
    const auto a = random_values<TypeParam>(c.K * c.M, 3), b = random_values<TypeParam>(c.K * c.N, 4);
    std::vector<TypeParam> expected(c.M * c.N), actual(c.M * c.N);
    reference::gemm<TypeParam>(true, false, c.M, c.N, c.K, a.data(), c.M, b.data(), c.N, expected.data(), c.N);
    kernels::gemm_serial<TypeParam>({true, false, c.M, c.N, c.K, c.M, c.N, c.N}, a.data(), b.data(), actual.data());
    expect_close(actual, expected, c.K);
}

// --- Convolutions ------------------------------------------------------------------------------

struct ConvCase {
    const char* name;
    size_t batch, groups, in_channels, out_channels;
    reference::ConvGeometry::Axes in, kernel, stride, dilation;
    std::array<int64_t, 3> pad_begin, pad_end;
};

// Result lengths as the operations compute them.
reference::ConvGeometry geometry(const ConvCase& c) {
    reference::ConvGeometry g;
    g.batch = c.batch;
    g.groups = c.groups;
    g.in_channels = c.in_channels;
    g.out_channels = c.out_channels;
    g.in = c.in;
    g.kernel = c.kernel;
    g.stride = c.stride;
    g.dilation = c.dilation;
    g.pad_begin = c.pad_begin;
    for (size_t a = 0; a < 3; ++a) {
        const int64_t padded = static_cast<int64_t>(c.in[a]) + c.pad_begin[a] + c.pad_end[a];
        const int64_t extent = static_cast<int64_t>((c.kernel[a] - 1) * c.dilation[a] + 1);
        g.out[a] = static_cast<size_t>((padded - extent) / static_cast<int64_t>(c.stride[a]) + 1);
    }
    return g;
}

const std::vector<ConvCase> conv_cases = {
    {"3x3 same", 2, 1, 3, 8, {1, 9, 11}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"3x3 valid stride 2", 1, 1, 4, 5, {1, 12, 13}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"asymmetric pads, stride 3", 2, 1, 2, 3, {1, 10, 17}, {1, 2, 4}, {1, 3, 2}, {1, 1, 1}, {0, 2, 0}, {0, 0, 3}},
    {"dilation 2", 1, 1, 3, 4, {1, 15, 14}, {1, 3, 3}, {1, 1, 1}, {1, 2, 3}, {0, 2, 1}, {0, 2, 1}},
    {"negative pads crop", 1, 1, 2, 3, {1, 10, 10}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, -1, 1}, {0, 2, -2}},
    {"pads wider than the window", 1, 1, 1, 2, {1, 3, 4}, {1, 2, 2}, {1, 2, 3}, {1, 1, 1}, {0, 4, 5}, {0, 3, 4}},
    {"1x1 pointwise", 3, 1, 16, 24, {1, 7, 9}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"1x1 stride 2", 1, 1, 8, 6, {1, 9, 9}, {1, 1, 1}, {1, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"1x1 padded", 1, 1, 4, 6, {1, 5, 5}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"groups 1x1", 2, 4, 3, 5, {1, 6, 6}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"groups 3x3", 2, 3, 4, 2, {1, 8, 7}, {1, 3, 3}, {1, 1, 2}, {1, 1, 1}, {0, 1, 1}, {0, 1, 0}},
    {"depthwise", 2, 6, 1, 1, {1, 11, 12}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"depthwise stride 2 dilated", 1, 5, 1, 1, {1, 13, 14}, {1, 3, 5}, {1, 2, 2}, {1, 2, 1}, {0, 2, 2}, {0, 1, 3}},
    {"depthwise multiplier 3", 2, 4, 1, 3, {1, 7, 8}, {1, 5, 3}, {1, 1, 1}, {1, 1, 1}, {0, 2, 1}, {0, 2, 1}},
    {"1-D", 3, 1, 5, 4, {1, 1, 40}, {1, 1, 5}, {1, 1, 2}, {1, 1, 2}, {0, 0, 3}, {0, 0, 1}},
    {"1-D depthwise", 2, 4, 1, 2, {1, 1, 31}, {1, 1, 4}, {1, 1, 1}, {1, 1, 1}, {0, 0, 2}, {0, 0, 1}},
    {"3-D", 1, 1, 3, 4, {5, 6, 7}, {2, 3, 3}, {1, 2, 1}, {2, 1, 1}, {1, 1, 0}, {0, 1, 2}},
    {"3-D depthwise", 1, 3, 1, 1, {4, 5, 6}, {3, 3, 3}, {1, 1, 2}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
    {"many channels, tiles and pieces", 1, 1, 70, 64, {1, 30, 31}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
};

template <class T>
void check_convolution(const ConvCase& c) {
    SCOPED_TRACE(c.name);
    const auto g = geometry(c);
    const size_t filters_size = g.groups * g.out_channels * g.in_channels * g.kernel_size();
    const auto data = random_values<T>(g.batch * g.groups * g.in_channels * g.in_size(), 11);
    const auto filters = random_values<T>(filters_size, 12);
    const size_t out_size = g.batch * g.groups * g.out_channels * g.out_size();
    std::vector<T> expected(out_size), actual(out_size, T(99));
    reference::convolution(data.data(), filters.data(), expected.data(), g);
    kernels::convolution(data.data(), filters.data(), actual.data(), g);
    expect_close(actual, expected, g.in_channels * g.kernel_size());
}

template <class T>
class FastConvolution : public ::testing::Test {};
using ConvTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(FastConvolution, ConvTypes);

TYPED_TEST(FastConvolution, MatchesReference) {
    for (const auto& c : conv_cases)
        check_convolution<TypeParam>(c);
    ThreadArena(1).execute([] { check_convolution<TypeParam>(conv_cases.back()); });
    ThreadArena(3).execute([] { check_convolution<TypeParam>(conv_cases.front()); });
}

TYPED_TEST(FastConvolution, BackpropDataMatchesReference) {
    // The backward pass reads `in` as its data and writes `out`: the forward geometry reversed.
    for (const size_t batch : {size_t{1}, size_t{5}}) {
        for (const auto& c : {conv_cases[0], conv_cases[2], conv_cases[3], conv_cases[16]}) {
            SCOPED_TRACE(c.name);
            auto g = geometry(c);
            g.batch = batch;
            std::swap(g.in, g.out);
            std::swap(g.in_channels, g.out_channels);
            const auto data = random_values<TypeParam>(g.batch * g.in_channels * g.in_size(), 21);
            const auto filters = random_values<TypeParam>(g.in_channels * g.out_channels * g.kernel_size(), 22);
            const size_t out_size = g.batch * g.out_channels * g.out_size();
            std::vector<TypeParam> expected(out_size), actual(out_size, TypeParam(99));
            reference::convolution_backprop_data(data.data(), filters.data(), expected.data(), g);
            kernels::convolution_backprop_data(data.data(), filters.data(), actual.data(), g);
            expect_close(actual, expected, g.in_channels * g.kernel_size());
        }
    }
}

}  // namespace
