// The fast CPU kernels against the reference kernels they replace, over tables of shapes,
// strides, paddings, groups, transposes and element types.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <numbers>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "quorvix/base/parallel.hpp"
#include "quorvix/base/type/float16.hpp"
#include "quorvix/kernels/attention.hpp"
#include "quorvix/kernels/concat.hpp"
#include "quorvix/kernels/cpu_features.hpp"
#include "quorvix/kernels/elementwise.hpp"
#include "quorvix/kernels/gemm.hpp"
#include "quorvix/kernels/math.hpp"
#include "quorvix/kernels/pooling.hpp"
#include "quorvix/kernels/prepared_cache.hpp"
#include "quorvix/kernels/reduce.hpp"
#include "quorvix/kernels/softmax.hpp"
#include "quorvix/kernels/transpose.hpp"
#include "quorvix/op/constant.hpp"
#include "quorvix/op/matmul.hpp"
#include "quorvix/op/parameter.hpp"
#include "quorvix/reference/data_movement.hpp"
#include "quorvix/reference/gemm.hpp"
#include "quorvix/base/tensor.hpp"
#include "isa_cap.hpp"

using namespace qx;
using qx::test::IsaCap;
using qx::test::vector_isas;

namespace {

// Byte equality of two tensors; empty tensors may have no memory at all, which memcmp must not see.
bool same_bytes(const Tensor& actual, const Tensor& expected) {
    const size_t size = expected.get_byte_size();
    return actual.get_byte_size() == size && (size == 0 || std::memcmp(actual.data(), expected.data(), size) == 0);
}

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
    // A single column of B and C (a matrix-vector product), with strides between its elements.
    {300, 1, 90, false, false, 0}, {300, 1, 90, true, false, 3}, {300, 1, 90, false, true, 2},
    {130, 1, 70, true, true, 1},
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

// The f32 kernel over B in panels, laid out per call or prepared once, against the reference, on
// every vector instruction set here.
TEST(FastGemm, PanelsMatchReference) {
    if (!kernels::has_avx2_fma())
        GTEST_SKIP() << "no AVX2 and FMA here";
    using kernels::detail::GemmAlgorithm;
    auto cases = gemm_cases;
    // Row counts around the kernels' blocks (6, 12) and chunks (96), columns around their panels
    // (16, 32), depths around the range of K taken at once (256) and below one vector. Every
    // count of rows left for the last block, A's rows read in place over two ranges of K (the
    // blocks address their rows in quads).
    for (const size_t m : {5, 6, 7, 11, 12, 13, 95, 97})
        cases.push_back({m, 33, 20, false, false, 1});
    for (size_t m = 1; m <= 24; ++m)
        cases.push_back({m, 40, 300, false, false, 3});
    for (const size_t n : {15, 17, 31, 32, 63})
        cases.push_back({14, n, 9, false, true, 0});
    // Every tail of the last panel, both operands transposed (a small image's positions as rows
    // times its transposed filters), odd depth.
    for (size_t n = 1; n <= 47; ++n)
        cases.push_back({13, n, 37, true, true, n % 3});
    for (const size_t k : {1, 3, 255, 256, 257, 600})
        cases.push_back({25, 40, k, k % 2 == 1, false, 2});
    cases.push_back({64, 512, 100, false, true, 0});
    for (const auto isa : vector_isas()) {
        const IsaCap cap(isa);
        SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa));
        {
            for (const auto& c : cases) {
                SCOPED_TRACE(::testing::Message() << c.M << "x" << c.N << "x" << c.K << " ta " << c.ta << " tb "
                                                  << c.tb << " pad " << c.pad);
                const size_t lda = (c.ta ? c.M : c.K) + c.pad, ldb = (c.tb ? c.K : c.N) + c.pad, ldc = c.N + c.pad;
                const auto a = random_values<float>((c.ta ? c.K : c.M) * lda + 1, 1);
                const auto b = random_values<float>((c.tb ? c.N : c.K) * ldb + 1, 2);
                std::vector<float> expected(c.M * ldc + 1, 7.0f);
                reference::gemm<float>(c.ta, c.tb, c.M, c.N, c.K, a.data(), lda, b.data(), ldb, expected.data(), ldc);
                const kernels::GemmShape shape{c.ta, c.tb, c.M, c.N, c.K, lda, ldb, ldc};
                const auto prepared = kernels::prepare_b(shape, b.data());
                for (const auto* p : {static_cast<const kernels::PreparedB*>(nullptr), prepared.get()}) {
                    std::vector<float> actual(expected.size(), 7.0f);
                    kernels::detail::gemm(shape, a.data(), b.data(), actual.data(), {}, p, GemmAlgorithm::panels);
                    expect_close(actual, expected, c.K);
                }
                // The product on one thread (the tiles of a convolution) takes the panels too.
                std::vector<float> serial(expected.size(), 7.0f);
                kernels::gemm_serial<float>(shape, a.data(), b.data(), serial.data());
                expect_close(serial, expected, c.K);
                // With A laid out once: all its rows, and the rows from its second block on (a piece
                // of a convolution's output channels).
                const auto prepared_a = kernels::prepare_a(shape, a.data());
                const size_t first = c.M > prepared_a->rows() ? prepared_a->rows() : 0;
                kernels::GemmShape rest = shape;
                rest.M -= first;
                const float* a_rest = a.data() + first * (c.ta ? 1 : lda);
                std::vector<float> from_prepared(expected.size(), 7.0f);
                kernels::gemm_serial<float>(shape, a.data(), b.data(), from_prepared.data(), {}, prepared_a.get());
                kernels::gemm_serial<float>(rest, a_rest, b.data(), from_prepared.data() + first * ldc, {},
                                            prepared_a.get(), first);
                expect_close(from_prepared, expected, c.K);
            }
        }
    }
    // A prepared A or B of another size is refused.
    {
        const auto a = random_values<float>(40, 4);
        const auto prepared_a = kernels::prepare_a({false, false, 8, 0, 5, 5, 0, 0}, a.data());
        std::vector<float> b(40), c(64);
        EXPECT_THROW(kernels::gemm_serial<float>({false, false, 8, 8, 4, 4, 8, 8}, a.data(), b.data(), c.data(), {},
                                                 prepared_a.get()),
                     AssertFailure);
        EXPECT_THROW(kernels::gemm_serial<float>({false, false, 8, 8, 5, 5, 8, 8}, a.data(), b.data(), c.data(), {},
                                                 prepared_a.get(), 1),
                     AssertFailure);
    }
    const kernels::GemmShape shape{false, false, 4, 8, 3, 3, 8, 8};
    const auto b = random_values<float>(24, 3);
    const auto prepared = kernels::prepare_b(shape, b.data());
    std::vector<float> a(12), c(32);
    EXPECT_THROW(kernels::gemm<float>({false, false, 4, 8, 2, 2, 8, 8}, a.data(), b.data(), c.data(), {}, prepared.get()),
                 AssertFailure);
}

// Products split over the threads (columns per thread, rows too where the columns are few; one
// shared copy of A) on several thread counts, and on one (a single chunk of rows copied once for
// every group of panels), with bias and Relu, against the reference.
TEST(FastGemm, SplitsOverThreadsMatchReference) {
    using kernels::detail::GemmAlgorithm;
    const std::vector<GemmCase> cases = {
        {1, 512, 784, false, true, 0}, {1, 300, 90, false, false, 3}, {5, 70, 300, false, true, 0},
        {13, 33, 257, true, false, 1},  {64, 512, 100, false, true, 0}, {64, 10, 512, false, true, 0},
        {150, 40, 60, false, false, 2}, {192, 96, 20, false, true, 0}, {97, 65, 33, true, true, 1},
        {40, 1100, 300, false, false, 1},  // more panels per thread than one group
        {400, 96, 300, false, true, 0}, {300, 70, 65, true, false, 1},  // chunks of rows fewer than threads
        {400, 1100, 40, false, true, 1},  // chunks by groups of panels, neither of which divides evenly
        {400, 96, 300, true, false, 2},  // A copied once for all items, its rows cut again to fill the rounds
        {100, 2300, 20, false, true, 0}, {128, 1400, 24, false, false, 1},  // more groups, to fill the rounds;
                                                                             // a part-filled last panel
    };
    for (const auto isa : vector_isas())
    for (const size_t threads : {1, 2, 3, 8})
    for (const auto& c : cases) {
        const IsaCap cap(isa);
        SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa) << " threads " << threads << " " << c.M
                                          << "x" << c.N << "x" << c.K << " ta " << c.ta << " tb " << c.tb);
        const size_t lda = (c.ta ? c.M : c.K) + c.pad, ldb = (c.tb ? c.K : c.N) + c.pad, ldc = c.N + c.pad;
        const auto a = random_values<float>((c.ta ? c.K : c.M) * lda, 11);
        const auto b = random_values<float>((c.tb ? c.N : c.K) * ldb, 12);
        const auto bias = random_values<float>(c.N, 13);
        std::vector<float> expected(c.M * ldc, 7.0f);
        reference::gemm<float>(c.ta, c.tb, c.M, c.N, c.K, a.data(), lda, b.data(), ldb, expected.data(), ldc);
        for (size_t i = 0; i < c.M; ++i)
            for (size_t j = 0; j < c.N; ++j)
                expected[i * ldc + j] = std::max(0.0f, expected[i * ldc + j] + bias[j]);
        kernels::Epilogue<float> e;
        e.bias = bias.data();
        e.activation = kernels::Activation::relu;
        const kernels::GemmShape shape{c.ta, c.tb, c.M, c.N, c.K, lda, ldb, ldc};
        const auto prepared = kernels::prepare_b(shape, b.data());
        ThreadArena(threads).execute([&] {
            for (const auto algorithm : {GemmAlgorithm::automatic, GemmAlgorithm::panels})
                for (const auto* p : {static_cast<const kernels::PreparedB*>(nullptr), prepared.get()}) {
                    std::vector<float> actual(expected.size(), 7.0f);
                    kernels::detail::gemm(shape, a.data(), b.data(), actual.data(), e, p, algorithm);
                    expect_close(actual, expected, c.K);
                }
        });
    }
}

// Blocks that read A's rows in place take K in long ranges (the whole of K up to 4096, else equal
// ranges below that), so the sums of one range are read back by the next and the bias, residual
// and activation wait for the last: depths around one and two ranges, rows around the blocks and a
// lone last block, on several threads (groups of panels, chunks of rows), prepared B and B read
// per call, against the reference. A's rows a multiple of 4 KB apart are copied in short ranges
// instead (the last case).
TEST(FastGemm, RowsInPlaceOverLongRangesOfK) {
    if (!kernels::has_avx2_fma())
        GTEST_SKIP() << "no AVX2 and FMA here";
    const std::vector<GemmCase> cases = {
        {64, 70, 784, false, false, 1},   {13, 40, 4095, false, false, 1}, {25, 33, 4096, false, false, 3},
        {12, 65, 4097, false, false, 1},  {7, 17, 8193, false, true, 2},   {100, 96, 5000, false, false, 1},
        {40, 1100, 300, false, true, 1},  {200, 40, 1024, false, false, 0},
    };
    for (const auto isa : vector_isas())
    for (const size_t threads : {1, 2, 3, 4, 5, 8})
    for (const auto& c : cases) {
        const IsaCap cap(isa);
        SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa) << " threads " << threads << " " << c.M
                                          << "x" << c.N << "x" << c.K << " tb " << c.tb);
        const size_t lda = c.K + c.pad, ldb = (c.tb ? c.K : c.N) + c.pad, ldc = c.N + c.pad;
        const auto a = random_values<float>(c.M * lda, 31);
        const auto b = random_values<float>((c.tb ? c.N : c.K) * ldb, 32);
        const auto bias = random_values<float>(c.N, 33);
        const auto residual = random_values<float>(c.M * ldc, 34);
        std::vector<float> expected(c.M * ldc, 7.0f);
        reference::gemm<float>(false, c.tb, c.M, c.N, c.K, a.data(), lda, b.data(), ldb, expected.data(), ldc);
        for (size_t i = 0; i < c.M; ++i)
            for (size_t j = 0; j < c.N; ++j)
                expected[i * ldc + j] = std::max(0.0f, expected[i * ldc + j] + bias[j] + residual[i * ldc + j]);
        kernels::Epilogue<float> e;
        e.bias = bias.data();
        e.residual = residual.data();
        e.activation = kernels::Activation::relu;
        const kernels::GemmShape shape{false, c.tb, c.M, c.N, c.K, lda, ldb, ldc};
        const auto prepared = kernels::prepare_b(shape, b.data());
        ThreadArena(threads).execute([&] {
            for (const auto* p : {static_cast<const kernels::PreparedB*>(nullptr), prepared.get()}) {
                std::vector<float> actual(expected.size(), 7.0f);
                kernels::detail::gemm(shape, a.data(), b.data(), actual.data(), e, p,
                                      kernels::detail::GemmAlgorithm::panels);
                expect_close(actual, expected, c.K);
            }
        });
    }
}

// Products of few rows over prepared weights (each panel streamed once, split over the threads
// by panels), and without them, against the reference: 1 to 9 rows around the blocks of both
// kernels, odd N and K, K below a vector, transposed A and B, bias per column or per row and an
// activation inside or after the kernel.
TEST(FastGemm, StreamedRowsMatchReference) {
    if (!kernels::has_avx2_fma())
        GTEST_SKIP() << "no AVX2 and FMA here";
    using kernels::Activation;
    struct Case {
        size_t N, K;
        bool ta, tb;
        size_t pad;
        Activation activation;
        bool bias_per_row;
        bool residual = false;
    };
    const std::vector<Case> cases = {
        {33, 17, false, false, 0, Activation::relu, false},  {1, 5, false, true, 1, Activation::none, false},
        {100, 300, false, true, 0, Activation::tanh, false, true}, {65, 7, true, false, 2, Activation::relu, true, true},
        {47, 3, true, true, 1, Activation::sigmoid, false},
        {1100, 600, false, true, 0, Activation::relu, false},  // several megabytes: split over threads
    };
    for (const auto isa : vector_isas())
    for (const size_t threads : {1, 3, 8})
    for (const auto& c : cases)
    for (size_t m = 1; m <= 9; ++m) {
        const IsaCap cap(isa);
        SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa) << " threads " << threads << " " << m
                                          << "x" << c.N << "x" << c.K << " ta " << c.ta << " tb " << c.tb);
        const size_t lda = (c.ta ? m : c.K) + c.pad, ldb = (c.tb ? c.K : c.N) + c.pad, ldc = c.N + c.pad;
        const auto a = random_values<float>((c.ta ? c.K : m) * lda, 21);
        const auto b = random_values<float>((c.tb ? c.N : c.K) * ldb, 22);
        const auto bias = random_values<float>(c.bias_per_row ? m : c.N, 23);
        const auto residual = random_values<float>(m * ldc, 24);
        kernels::Epilogue<float> e;
        e.bias = bias.data();
        e.bias_per_row = c.bias_per_row;
        e.activation = c.activation;
        // A residual's columns follow each panel's (a row streams two panels at once).
        e.residual = c.residual ? residual.data() : nullptr;
        const auto inner = kernels::before_residual(e);
        std::vector<float> expected(m * ldc, 7.0f);
        reference::gemm<float>(c.ta, c.tb, m, c.N, c.K, a.data(), lda, b.data(), ldb, expected.data(), ldc);
        for (size_t i = 0; i < m; ++i) {
            float* row = expected.data() + i * ldc;
            if (c.bias_per_row)
                kernels::apply_epilogue_row(row, c.N, bias.data() + i, inner);
            else
                kernels::apply_epilogue_columns(row, c.N, bias.data(), inner);
            if (c.residual)
                kernels::apply_epilogue_columns(row, c.N, residual.data() + i * ldc, e);
        }
        const kernels::GemmShape shape{c.ta, c.tb, m, c.N, c.K, lda, ldb, ldc};
        const auto prepared = kernels::prepare_b(shape, b.data());
        ThreadArena(threads).execute([&] {
            for (const auto* p : {static_cast<const kernels::PreparedB*>(nullptr), prepared.get()}) {
                std::vector<float> actual(expected.size(), 7.0f);
                kernels::gemm<float>(shape, a.data(), b.data(), actual.data(), e, p);
                expect_close(actual, expected, c.K);
            }
        });
    }
}

// A single row of 9 to 16 columns (a classifier's last layer) is laid out in 16-column panels on
// either instruction set, and the product by them, by panels made for rows not yet known (the
// processor's own width) and by none equals the reference at any thread count: N from past a
// vector of the narrow panel to all of it, and below (left to the BLAS), K from a few to a long
// stream, B in either order.
TEST(FastGemm, NarrowRowOnNarrowPanels) {
    if (!kernels::has_avx2_fma())
        GTEST_SKIP() << "no AVX2 and FMA here";
    struct Case {
        size_t N, K;
        bool tb;
    };
    const std::vector<Case> cases = {{10, 4096, false}, {16, 33, true}, {12, 700, false}, {9, 5, true}, {8, 64, false}};
    for (const auto isa : vector_isas())
    for (const auto& c : cases) {
        const IsaCap cap(isa);
        const size_t ldb = c.tb ? c.K : c.N;
        const auto a = random_values<float>(c.K, 41);
        const auto b = random_values<float>(c.K * c.N, 42);
        const auto bias = random_values<float>(c.N, 43);
        std::vector<float> expected(c.N);
        reference::gemm<float>(false, c.tb, 1, c.N, c.K, a.data(), c.K, b.data(), ldb, expected.data(), c.N);
        kernels::Epilogue<float> e;
        e.bias = bias.data();
        e.activation = kernels::Activation::relu;
        kernels::apply_epilogue_columns(expected.data(), c.N, bias.data(), e);
        const kernels::GemmShape row{false, c.tb, 1, c.N, c.K, c.K, ldb, c.N}, unknown{false, c.tb, 0, c.N, c.K, c.K, ldb, c.N};
        const auto narrow = kernels::prepare_b(row, b.data()), wide = kernels::prepare_b(unknown, b.data());
        const size_t own_width = isa == kernels::Isa::avx512 ? 32 : 16;
        EXPECT_EQ(narrow->width(), c.N > 8 ? 16 : own_width);
        EXPECT_EQ(wide->width(), own_width);
        EXPECT_EQ(kernels::reads_prepared_alone(row), c.N > 8);
        for (const size_t threads : {1, 2, 3, 4, 5, 8})
            for (const auto* p : {narrow.get(), wide.get(), static_cast<const kernels::PreparedB*>(nullptr)}) {
                SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa) << " threads " << threads << " 1x"
                                                  << c.N << "x" << c.K << " tb " << c.tb << " width "
                                                  << (p ? p->width() : 0));
                std::vector<float> actual(c.N, 7.0f);
                ThreadArena(threads).execute([&] { kernels::gemm<float>(row, a.data(), b.data(), actual.data(), e, p); });
                expect_close(actual, expected, c.K);
                if (p == narrow.get() && c.N > 8) {  // the narrow panels alone, B let go
                    std::vector<float> alone(c.N, 7.0f);
                    ThreadArena(threads).execute([&] { kernels::gemm<float>(row, a.data(), nullptr, alone.data(), e, p); });
                    EXPECT_EQ(alone, actual);
                }
            }
    }
}

// Rows times columns that are all alike give one value in every column, however the threads'
// ranges pair up the panels (a panel streamed alone summed in another order than a pair did, so
// columns of one value came out in two at three, five, six and seven threads): one row, and the
// few rows that stream two panels at once, read in place or copied.
TEST(FastGemm, StreamedRowSumsEveryColumnAlike) {
    if (!kernels::has_avx2_fma())
        GTEST_SKIP() << "no AVX2 and FMA here";
    const size_t N = 1000, K = 1027;
    const auto row = random_values<float>(K, 31);
    std::vector<float> b(N * K);  // transposed B: every column's K values alike
    for (size_t n = 0; n < N; ++n)
        std::copy(row.rbegin(), row.rend(), b.begin() + n * K);
    for (const size_t M : {1, 2, 3, 4, 5}) {
        std::vector<float> a(M * K);
        for (size_t m = 0; m < M; ++m)
            std::copy(row.begin(), row.end(), a.begin() + m * K);
        const kernels::GemmShape shape{false, true, M, N, K, K, K, N};
        for (const auto isa : vector_isas()) {
            const IsaCap cap(isa);
            const auto prepared = kernels::prepare_b(shape, b.data());
            for (size_t threads = 1; threads <= 8; ++threads) {
                SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa) << " rows " << M << " threads "
                                                  << threads);
                std::vector<float> c(M * N, 7.0f);
                ThreadArena(threads).execute(
                    [&] { kernels::gemm<float>(shape, a.data(), b.data(), c.data(), {}, prepared.get()); });
                EXPECT_EQ(std::count(c.begin(), c.end(), c[0]), static_cast<std::ptrdiff_t>(M * N));
            }
        }
    }
}

// Laying B out while handing its pages back gives the panels of the plain layout, bit for bit, in
// either order of B and for ranges of rows that end inside a page; the bytes around B (here the
// rest of a larger block) are left alone.
TEST(FastGemm, PanelsLaidOutWhileLettingBGoMatchThePlainLayout) {
    if (!kernels::has_avx2_fma())
        GTEST_SKIP() << "no AVX2 and FMA here";
    struct Case {
        bool trans_b;
        size_t K, N;
    };
    for (const Case& c : {Case{true, 3000, 70}, Case{false, 3000, 70}, Case{true, 700, 1000}, Case{false, 1100, 1030},
                          Case{false, 5, 9}}) {
        const size_t ldb = c.trans_b ? c.K : c.N, size = (c.trans_b ? c.N : c.K) * ldb, margin = 5000;
        const auto b = random_values<float>(size, 17);
        const kernels::GemmShape shape{false, c.trans_b, 1, c.N, c.K, c.K, ldb, c.N};
        for (const size_t threads : {1, 3, 8}) {
            SCOPED_TRACE(::testing::Message() << (c.trans_b ? "B^T " : "B ") << c.K << "x" << c.N << " threads "
                                              << threads);
            std::vector<float> block(margin + size + margin, 3.0f);
            std::copy(b.begin(), b.end(), block.begin() + margin);
            std::shared_ptr<const kernels::PreparedB> plain, spent;
            ThreadArena(threads).execute([&] {
                plain = kernels::prepare_b(shape, b.data());
                spent = kernels::prepare_b_consuming(shape, block.data() + margin);
            });
            ASSERT_EQ(spent->width(), plain->width());
            const size_t floats = (c.N + plain->width() - 1) / plain->width() * plain->width() * c.K;
            EXPECT_TRUE(std::equal(plain->data(), plain->data() + floats, spent->data()));
            EXPECT_EQ(std::count(block.begin(), block.begin() + margin, 3.0f), static_cast<std::ptrdiff_t>(margin));
            EXPECT_EQ(std::count(block.end() - margin, block.end(), 3.0f), static_cast<std::ptrdiff_t>(margin));
        }
    }
}

// The epilogue equals the separate bias Add, residual Add and activation on the plain product, bit
// for bit.
TYPED_TEST(FastGemm, EpilogueMatchesTheSeparateOperations) {
    using T = TypeParam;
    using kernels::Activation;
    using kernels::detail::GemmAlgorithm;
    std::vector<GemmAlgorithm> algorithms{GemmAlgorithm::automatic};
    if (std::is_same_v<T, float> && kernels::has_avx2_fma())
        algorithms = {GemmAlgorithm::blas, GemmAlgorithm::panels};
    // 300 terms: two ranges of K, the epilogue applied after the second.
    for (const GemmCase& c : {GemmCase{1, 300, 90, false, false, 0}, GemmCase{130, 200, 70, false, true, 3},
                              GemmCase{7, 13, 5, true, false, 1}, GemmCase{20, 45, 300, false, false, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.M << "x" << c.N << "x" << c.K);
        const size_t lda = (c.ta ? c.M : c.K) + c.pad, ldb = (c.tb ? c.K : c.N) + c.pad, ldc = c.N + c.pad;
        const auto a = random_values<T>((c.ta ? c.K : c.M) * lda, 4);
        const auto b = random_values<T>((c.tb ? c.N : c.K) * ldb, 5);
        const auto row_bias = random_values<T>(c.M, 6), column_bias = random_values<T>(c.N, 7);
        // Laid out as C: its gaps past N are never read.
        const auto residual = random_values<T>(c.M * ldc, 8);
        const kernels::GemmShape shape{c.ta, c.tb, c.M, c.N, c.K, lda, ldb, ldc};
        std::vector<kernels::Epilogue<T>> epilogues(5);
        epilogues[0].bias = column_bias.data();
        epilogues[1].bias = row_bias.data();
        epilogues[1].bias_per_row = true;
        epilogues[1].activation = Activation::relu;
        epilogues[2].activation = Activation::relu;
        epilogues[3].bias = column_bias.data();
        epilogues[3].activation = Activation::clamp;
        epilogues[3].low = T(-1);
        epilogues[3].high = T(2);
        // A residual connection's other branch, after the bias and before the activation.
        epilogues[4].bias = row_bias.data();
        epilogues[4].bias_per_row = true;
        epilogues[4].residual = residual.data();
        epilogues[4].activation = Activation::relu;
        if constexpr (std::is_floating_point_v<T>) {
            epilogues.resize(8);
            epilogues[5].bias = column_bias.data();
            epilogues[5].activation = Activation::sigmoid;
            epilogues[6].bias = row_bias.data();
            epilogues[6].bias_per_row = true;
            epilogues[6].activation = Activation::tanh;
            epilogues[7].bias = column_bias.data();
            epilogues[7].residual = residual.data();
            epilogues[7].activation = Activation::sigmoid;
        }
        for (const auto algorithm : algorithms)
        for (const auto isa : std::is_same_v<T, float> ? vector_isas() : std::vector<kernels::Isa>{kernels::cpu_isa()}) {
            const IsaCap cap(isa);
            SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa));
            const auto product = [&](const kernels::Epilogue<T>& e) {
                std::vector<T> out(c.M * ldc, T(7));
                if constexpr (std::is_same_v<T, float>)
                    kernels::detail::gemm(shape, a.data(), b.data(), out.data(), e, nullptr, algorithm);
                else
                    kernels::gemm<T>(shape, a.data(), b.data(), out.data(), e);
                return out;
            };
            const auto plain = product({});
            for (const auto& e : epilogues) {
                auto expected = plain;
                for (size_t i = 0; i < c.M; ++i)
                    for (size_t j = 0; j < c.N; ++j) {
                        T& x = expected[i * ldc + j];
                        if (e.bias)
                            x = x + (e.bias_per_row ? e.bias[i] : e.bias[j]);
                        if (e.residual)
                            x = x + e.residual[i * ldc + j];
                        if (e.activation == Activation::relu)
                            x = x < T(0) ? T(0) : x;
                        else if (e.activation == Activation::clamp)
                            x = x < e.low ? e.low : (x > e.high ? e.high : x);
                        else if constexpr (std::is_floating_point_v<T>)
                            kernels::apply_after(&x, 1, e.activation);
                    }
                ASSERT_EQ(product(e), expected);
            }
        }
    }
}

// A constant's prepared form is made once and shared; once the constant's memory is freed, an
// operand at the same address gets a form of its own values.
TEST(FastGemm, PreparedFormsLiveAsLongAsTheirConstant) {
    if (!kernels::has_avx2_fma())
        GTEST_SKIP() << "no AVX2 and FMA here";
    const kernels::GemmShape shape{false, false, 3, 20, 10, 10, 20, 20};
    const auto a = random_values<float>(30, 8);
    for (uint32_t seed : {9u, 10u}) {
        auto owner = std::make_shared<std::vector<float>>(random_values<float>(200, seed));
        const float* b = owner->data();
        const auto first = kernels::cached_prepare_b(owner, shape, b);
        EXPECT_EQ(kernels::cached_prepare_b(owner, shape, b), first);
        auto transposed = shape;
        transposed.trans_b = true;
        transposed.ldb = 10;
        EXPECT_NE(kernels::cached_prepare_b(owner, transposed, b), first);
        std::vector<float> expected(60), actual(60);
        reference::gemm<float>(false, false, 3, 20, 10, a.data(), 10, b, 20, expected.data(), 20);
        kernels::gemm<float>(shape, a.data(), b, actual.data(), {}, first.get());
        expect_close(actual, expected, 10);
    }
    // Filters the same way.
    reference::ConvGeometry g;
    g.in_channels = 2;
    g.out_channels = 3;
    g.kernel = {1, 1, 2};
    auto owner = std::make_shared<std::vector<float>>(random_values<float>(12, 11));
    const auto filters = kernels::cached_prepare_filters(owner, owner->data(), g);
    ASSERT_TRUE(filters && filters->matches(g));
    EXPECT_EQ(kernels::cached_prepare_filters(owner, owner->data(), g), filters);
}

// MatMul by a constant: the weights laid out once when the constant owns its memory, read afresh
// when it shares memory that its owner may write between calls.
TEST(FastGemm, ConstantWeightsFollowSharedMemory) {
    const size_t M = 3, K = 40, N = 37;
    auto a = random_values<float>(M * K, 12);
    auto w = random_values<float>(K * N, 13);
    Tensor a_tensor(element::f32, Shape{M, K}, a.data());
    const auto product = [&](const std::shared_ptr<op::v0::Constant>& weights) {
        op::v0::MatMul node(std::make_shared<op::v0::Parameter>(element::f32, Shape{M, K}), weights);
        TensorVector outputs(1);
        EXPECT_TRUE(node.evaluate(outputs, {a_tensor, weights->get_tensor_view()}));
        const float* y = outputs[0].data<const float>();
        return std::vector<float>(y, y + M * N);
    };
    const auto expected = [&] {
        std::vector<float> c(M * N);
        reference::gemm<float>(false, false, M, N, K, a.data(), K, w.data(), N, c.data(), N);
        return c;
    };
    const auto owned = std::make_shared<op::v0::Constant>(element::f32, Shape{K, N}, w);
    const auto shared = std::make_shared<op::v0::Constant>(Tensor(element::f32, Shape{K, N}, w.data()));
    for (const auto& weights : {owned, shared}) {
        expect_close(product(weights), expected(), K);
        expect_close(product(weights), expected(), K);
    }
    for (auto& v : w)
        v = -v;
    expect_close(product(shared), expected(), K);
}

// --- Element-wise ------------------------------------------------------------------------------

TEST(FastElementwise, BroadcastChunksMatchReference) {
    // Rows longer and shorter than a chunk, so chunks start and end inside rows.
    const std::vector<std::pair<Shape, Shape>> cases = {
        {{3, 70001}, {3, 70001}}, {{70001}, {1}},           {{1}, {5, 40000}},     {{2000, 37}, {37}},
        {{2000, 37}, {2000, 1}},  {{6, 1, 9000}, {1, 5, 1}}, {{4, 3, 2, 9000}, {3, 1, 1}}, {{7}, {7}},
        // Short rows, widened: channel-last operands either side, groups cut by the end.
        {{1, 224, 224, 3}, {1, 1, 1, 3}}, {{3}, {40001, 3}}, {{7, 5}, {5}}, {{9001, 128}, {128}},
        {{9001, 129}, {129}},
    };
    for (const auto& [sa, sb] : cases) {
        SCOPED_TRACE(::testing::Message() << sa << " + " << sb);
        Shape out_shape;
        reference::BroadcastPlan plan;
        ASSERT_TRUE(reference::make_broadcast_plan({sa, sb}, op::AutoBroadcastSpec(op::AutoBroadcastType::NUMPY),
                                                   out_shape, plan));
        const auto a = random_values<float>(shape_size(sa), 31), b = random_values<float>(shape_size(sb), 32);
        std::vector<float> expected(plan.out_size), actual(plan.out_size, 99.0f);
        const auto f = [](float x, float y) { return x * 3.0f - y; };
        reference::broadcast_binary(a.data(), b.data(), expected.data(), plan, f);
        kernels::broadcast_binary(a.data(), b.data(), actual.data(), plan, f);
        ASSERT_EQ(actual, expected);
    }
}

// The float functions against the standard library's in double, over a sweep and the edges, in
// every instruction set's lanes: each gives the bits of the single-value form.
TEST(FastElementwise, FloatFunctionsMatchTheStandardLibrary) {
    std::vector<float> x;
    for (float v = -110.0f; v <= 110.0f; v += 0.0137f)
        x.push_back(v);
    const float inf = std::numeric_limits<float>::infinity();
    for (float v : {0.0f, -0.0f, 1e-30f, -1e-30f, 1e-7f, 0.6249f, 0.625f, -0.625f, 1.0f, -1.0f, 1.4142135f,
                    -1.4142135f, 4.0f, 5.656854f, -5.656854f, 88.7f, 88.8f, -87.5f, -103.0f, -104.5f, 200.0f,
                    -200.0f, 8191.9f, -8192.0f, 8192.001f, 1e5f, 3e38f, -3e38f, inf, -inf})
        x.push_back(v);
    x.push_back(std::numeric_limits<float>::quiet_NaN());
    // `scale` widens the tolerance where a rounded argument inside the function moves the result
    // by more than a few units (the steep tails of the Gelu forms), or where a factor underflows
    // before the product (x times a subnormal logistic in Swish).
    const auto check = [&](const char* name, auto f, auto exact, auto scale) {
        for (const auto isa : [] {
                 auto isas = vector_isas();
                 isas.push_back(kernels::Isa::baseline);
                 return isas;
             }()) {
            const IsaCap cap(isa);
            SCOPED_TRACE(std::string(name) + " with instruction set " + std::to_string(static_cast<int>(isa)));
            std::vector<float> array(x.size());
            f(x.data(), array.data(), x.size());
            for (size_t i = 0; i < x.size(); ++i) {
                const double expected = exact(static_cast<double>(x[i]));
                const float one = f(x[i]);
                const bool same = std::memcmp(&one, &array[i], sizeof one) == 0 || (one != one && array[i] != array[i]);
                ASSERT_TRUE(same) << "array and value forms differ at " << x[i];
                if (std::isnan(expected)) {
                    ASSERT_TRUE(std::isnan(one)) << x[i];
                } else if (std::isinf(static_cast<float>(expected))) {
                    ASSERT_EQ(one, static_cast<float>(expected)) << x[i];
                } else {
                    // A few units in the last place; subnormal results to their own spacing.
                    const double widen = scale(static_cast<double>(x[i]));
                    ASSERT_NEAR(one, expected, std::max(4e-7 * std::fabs(expected), 1e-44) * widen) << x[i];
                    ASSERT_EQ(std::signbit(one), std::signbit(static_cast<float>(expected))) << x[i];
                }
            }
        }
    };
    const auto exact_argument = [](double) { return 1.0; };
    check("exp", kernels::Exp{}, [](double v) { return std::exp(v); }, exact_argument);
    check("tanh", kernels::Tanh{}, [](double v) { return std::tanh(v); }, exact_argument);
    check("sigmoid", kernels::Sigmoid{}, [](double v) { return 1.0 / (1.0 + std::exp(-v)); }, exact_argument);
    check("erf", kernels::Erf{}, [](double v) { return std::erf(v); }, exact_argument);
    check("sin", kernels::Sin{}, [](double v) { return std::sin(v); }, exact_argument);
    check("cos", kernels::Cos{}, [](double v) { return std::cos(v); }, exact_argument);
    // x / sqrt 2 is rounded: erfc's relative change is 2 u^2 times the argument's.
    check("gelu_erf", kernels::GeluErf{}, [](double v) { return 0.5 * v * std::erfc(-v / std::sqrt(2.0)); },
          [](double v) { return std::max(1.0, v * v); });
    // 2u = 2 sqrt(2 / pi) (x + 0.044715 x^3) is rounded: the result's relative change is |2u| times.
    const auto two_u = [](double v) { return 2 * std::sqrt(2 / std::numbers::pi) * (v + 0.044715 * v * v * v); };
    check("gelu_tanh", kernels::GeluTanh{}, [&](double v) { return v / (1 + std::exp(-two_u(v))); },
          [&](double v) { return std::max(1.0, std::fabs(two_u(v))); });
    check("hswish", kernels::HSwish{}, [](double v) { return v * std::clamp(v + 3.0, 0.0, 6.0) / 6.0; },
          exact_argument);
    check("swish", kernels::Swish{}, [](double v) { return v / (1.0 + std::exp(-v)); },
          [](double v) { return std::max(1.0, std::fabs(v)); });
    // beta * x is rounded: the result's relative change is |beta x| times.
    check("swish with beta", kernels::Swish{1.702},
          [](double v) { return v / (1.0 + std::exp(-static_cast<double>(1.702f) * v)); },
          [](double v) { return std::max(1.0, std::fabs(1.702 * v)); });
}

// Arrays of every length up to a few vectors of the widest path: the tail gives the same values
// as the body and nothing past the end is written.
TEST(FastElementwise, FloatFunctionsCoverEveryTail) {
    auto isas = vector_isas();
    isas.push_back(kernels::Isa::baseline);
    for (const auto isa : isas) {
        const IsaCap cap(isa);
        for (size_t n = 0; n <= 40; ++n) {
            std::vector<float> x(n), y(n + 1, -7.0f);
            for (size_t i = 0; i < n; ++i)
                x[i] = static_cast<float>(i) * 0.37f - 6.0f;
            for (const auto function : {kernels::FloatFunction::erf, kernels::FloatFunction::gelu_erf,
                                        kernels::FloatFunction::gelu_tanh, kernels::FloatFunction::swish,
                                        kernels::FloatFunction::hswish, kernels::FloatFunction::sin,
                                        kernels::FloatFunction::cos}) {
                kernels::map_f32(function, x.data(), y.data(), n, 1.5f);
                for (size_t i = 0; i < n; ++i) {
                    float one;
                    kernels::map_f32(function, &x[i], &one, 1, 1.5f);
                    ASSERT_EQ(y[i], one) << "n " << n << " at " << i;
                }
                ASSERT_EQ(y[n], -7.0f) << "n " << n;
            }
        }
    }
}

// A value past the formulas' range sends its vector to the standard library: the values beside
// it keep the results they have alone.
TEST(FastElementwise, SinCosOfAValueIgnoreTheLanesBesideIt) {
    auto isas = vector_isas();
    isas.push_back(kernels::Isa::baseline);
    std::vector<float> x(48);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(i) * 171.3f - 4000.0f;
    x[5] = 1e5f;
    x[30] = std::numeric_limits<float>::infinity();
    for (const auto isa : isas) {
        const IsaCap cap(isa);
        for (const auto function : {kernels::FloatFunction::sin, kernels::FloatFunction::cos}) {
            std::vector<float> y(x.size());
            kernels::map_f32(function, x.data(), y.data(), x.size());
            for (size_t i = 0; i < x.size(); ++i) {
                float one;
                kernels::map_f32(function, &x[i], &one, 1);
                ASSERT_TRUE(std::memcmp(&one, &y[i], sizeof one) == 0 || (one != one && y[i] != y[i]))
                    << "at " << x[i] << " with instruction set " << static_cast<int>(isa);
            }
        }
    }
}

TEST(FastElementwise, UnaryChunksCoverNarrowTypes) {
    // float16 values go through float blocks; a plain function goes element by element.
    const size_t n = 50000;
    std::vector<float16> x(n), y(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = float16(static_cast<float>(i % 301) * 0.01f - 1.5f);
    kernels::Exp exp;
    kernels::unary<float>(x.data(), y.data(), n, exp);
    auto square = [](float v) { return v * v; };
    std::vector<float16> z(n);
    kernels::unary<float>(x.data(), z.data(), n, square);
    for (size_t i = 0; i < n; ++i) {
        const float v = static_cast<float>(x[i]);
        ASSERT_EQ(static_cast<float>(y[i]), static_cast<float>(float16(exp(v)))) << i;
        ASSERT_EQ(static_cast<float>(z[i]), static_cast<float>(float16(v * v))) << i;
    }
}

// --- Softmax -----------------------------------------------------------------------------------

template <class T>
class FastSoftmax : public ::testing::Test {};
using RealTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(FastSoftmax, RealTypes);

TYPED_TEST(FastSoftmax, MatchesReference) {
    using T = TypeParam;
    const std::vector<std::pair<Shape, size_t>> cases = {
        {{7, 1000}, 1}, {{3, 5}, 0}, {{2, 300, 7}, 1}, {{4, 3, 600}, 1}, {{1, 9, 5, 5}, 1}, {{513}, 0}, {{2, 0, 3}, 1},
    };
    const double tolerance = std::is_same_v<T, float> ? 2e-6 : 1e-14;
    for (const auto& [shape, axis] : cases)
        for (const bool log : {false, true}) {
            SCOPED_TRACE(::testing::Message() << shape << " axis " << axis << " log " << log);
            auto x = random_values<T>(shape_size(shape), 41);
            for (auto& v : x)
                v *= 20;
            if (x.size() > 10) {
                x[3] = -std::numeric_limits<T>::infinity();
                x[7] = std::numeric_limits<T>::quiet_NaN();  // its line becomes NaN
            }
            std::vector<T> expected(x.size()), actual(x.size());
            reference::softmax(x.data(), expected.data(), shape, axis, log);
            kernels::softmax(x.data(), actual.data(), shape, axis, log);
            for (size_t i = 0; i < x.size(); ++i) {
                if (std::isnan(expected[i]) || std::isinf(expected[i]))
                    ASSERT_EQ(std::isnan(actual[i]), std::isnan(expected[i])) << i;
                else
                    ASSERT_NEAR(actual[i], expected[i], tolerance * (1 + std::fabs(expected[i]))) << i;
            }
        }
}

// Rows along the last axis of every length up to a few vectors of the widest path, and rows the
// shift by the maximum must keep finite or make NaN as the reference does, on each path.
TEST(FastSoftmax, RowsOnEveryPath) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::vector<float>> rows;
    for (size_t n = 1; n <= 40; ++n) {
        auto row = random_values<float>(n, static_cast<uint32_t>(n));
        for (auto& v : row)
            v *= 30;
        rows.push_back(row);
    }
    rows.push_back(random_values<float>(1000, 5));
    rows.push_back(std::vector<float>(19, 2.5f));                            // all equal
    rows.push_back({-inf, 1.0f, -inf, 3.0f, -inf, -inf, -inf, -inf, -inf, 0.5f, -inf, -inf, -inf, -inf, -inf,
                    -inf, -inf, 2.0f});                                      // -inf entries give 0
    rows.push_back(std::vector<float>(21, -inf));                            // all -inf: NaN
    rows.push_back({3e38f, -3e38f, 3e38f, 1.0f, -1e30f, 2e38f, 0.0f, 3e38f, 5.0f, 1e38f, -3e38f, 3e38f, 7.0f,
                    3e38f, -2e38f, 3e38f, 3e38f, 1.0f});                     // large magnitudes
    rows.push_back({-1e4f, -1e4f + 1, -1e4f + 2, -2e4f, -1e4f + 3, -1e4f, -1e4f, -1e4f, -1e4f, -1e4f,
                    -1e4f, -1e4f, -1e4f, -1e4f, -1e4f, -1e4f, -1e4f});          // far below zero
    rows.push_back({1.0f, inf, 2.0f, 3.0f});                                 // inf - inf: NaN
    std::vector<float> late_nan(37, 1.0f);
    late_nan[33] = nan;                                                      // in the tail
    rows.push_back(late_nan);
    std::vector<float> early_nan(37, 1.0f);
    early_nan[2] = nan;                                                      // in the body
    rows.push_back(early_nan);
    auto isas = vector_isas();
    isas.push_back(kernels::Isa::baseline);
    for (const auto isa : isas) {
        const IsaCap cap(isa);
        for (const auto& x : rows)
            for (const bool log : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa) << " length " << x.size()
                                                  << " log " << log);
                const Shape shape{2, x.size()};
                std::vector<float> twice(x);
                twice.insert(twice.end(), x.begin(), x.end());
                std::vector<float> expected(twice.size()), actual(twice.size() + 1, -7.0f);
                reference::softmax(twice.data(), expected.data(), shape, 1, log);
                kernels::softmax(twice.data(), actual.data(), shape, 1, log);
                ASSERT_EQ(actual.back(), -7.0f) << "written past the end";
                for (size_t i = 0; i < expected.size(); ++i) {
                    if (std::isnan(expected[i]))
                        ASSERT_TRUE(std::isnan(actual[i])) << i;
                    else if (std::isinf(expected[i]))
                        ASSERT_EQ(actual[i], expected[i]) << i;
                    else
                        ASSERT_NEAR(actual[i], expected[i], 2e-6 * (1 + std::fabs(expected[i]))) << i;
                }
            }
    }
}

// --- Reductions --------------------------------------------------------------------------------

template <class T>
struct SumReducer {
    using A = reference::accumulate_t<T>;
    A init() const { return A(0); }
    A step(A acc, A value) const { return acc + value; }
    A finish(A acc, size_t count) const { return count ? acc / static_cast<A>(count) * static_cast<A>(count) : acc; }
};

template <class T>
struct MaxReducer {
    using A = reference::accumulate_t<T>;
    A init() const { return std::numeric_limits<A>::lowest(); }
    A step(A acc, A value) const { return value > acc ? value : acc; }
    A finish(A acc, size_t) const { return acc; }
};

template <class T>
class FastReduce : public ::testing::Test {};
using ReduceTypes = ::testing::Types<float, int32_t>;
TYPED_TEST_SUITE(FastReduce, ReduceTypes);

TYPED_TEST(FastReduce, MatchesReferenceExactly) {
    using T = TypeParam;
    const element::Type type = std::is_same_v<T, float> ? element::f32 : element::i32;
    const std::vector<std::pair<Shape, AxisSet>> cases = {
        {{64, 3000}, {1}},          {{3000, 64}, {0}},        {{5, 7, 300, 3}, {1, 2}}, {{2, 3, 4, 5}, {0, 1, 2, 3}},
        {{4, 1, 6, 1, 5}, {2, 3}},  {{4, 6, 1, 5}, {1, 3}},   {{6, 4, 5}, {0, 2}},      {{3, 4}, {}},
        {{3, 0, 4}, {1}},           {{3, 0, 4}, {0}},         {{9000, 2}, {0}},         {{2, 70000}, {0}},
    };
    for (const auto& [shape, axes] : cases) {
        SCOPED_TRACE(::testing::Message() << shape << " over " << axes.size() << " axes");
        Tensor in(type, shape);
        const auto values = random_values<T>(in.get_size(), 51);
        std::copy(values.begin(), values.end(), in.data<T>());
        const Shape reduced = reference::reduced_shape(shape, axes);
        Tensor expected(type, reduced), actual(type, reduced);
        reference::reduce<T>(in, expected, axes, SumReducer<T>{});
        kernels::reduce<T>(in, actual, axes, SumReducer<T>{});
        ASSERT_TRUE(same_bytes(actual, expected));
        reference::reduce<T>(in, expected, axes, MaxReducer<T>{});
        kernels::reduce<T>(in, actual, axes, MaxReducer<T>{});
        ASSERT_TRUE(same_bytes(actual, expected));
    }
}

// A reducer that declares itself a plain sum: its f32 lines take running sums in another order,
// which may round the last bit of a result the other way, and must keep the special values.
struct PlainSumReducer : SumReducer<float> {
    static constexpr bool plain_sum = true;
};

TEST(FastReduce, PlainSumLinesWithinAnUlpOfTheReference) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    // Lines shorter than, as long as and longer than the running sums, global poolings' planes,
    // and lines of special values (planted at the start of lines 0 .. 2, line 3 all -0).
    const std::vector<std::pair<Shape, std::vector<float>>> cases = {
        {{3, 1}, {}},   {{5, 7}, {}},     {{4, 8}, {}},      {{6, 9}, {}},
        {{1, 672, 14, 14}, {}}, {{2, 40, 3001}, {}}, {{4, 17}, {nan, inf, -inf}},
    };
    for (const auto& [shape, planted] : cases) {
        SCOPED_TRACE(::testing::Message() << shape);
        AxisSet axes;
        for (size_t a = shape.size() == 4 ? 2 : shape.size() - 1; a < shape.size(); ++a)
            axes.insert(a);
        Tensor in(element::f32, shape);
        const auto values = random_values<float>(in.get_size(), 52);
        std::copy(values.begin(), values.end(), in.data<float>());
        const size_t length = shape.back();
        for (size_t i = 0; i < planted.size(); ++i)
            in.data<float>()[i * length] = planted[i];
        if (!planted.empty())  // a line of -0 alone sums to +0, as the reference's from its init
            std::fill_n(in.data<float>() + 3 * length, length, -0.0f);
        const Shape reduced = reference::reduced_shape(shape, axes);
        Tensor expected(element::f32, reduced), actual(element::f32, reduced);
        reference::reduce<float>(in, expected, axes, SumReducer<float>{});
        kernels::reduce<float>(in, actual, axes, PlainSumReducer{});
        for (size_t i = 0; i < expected.get_size(); ++i) {
            const float e = expected.data<float>()[i], a = actual.data<float>()[i];
            if (std::isnan(e)) {
                EXPECT_TRUE(std::isnan(a)) << i;
                continue;
            }
            EXPECT_TRUE(a == e || a == std::nextafter(e, inf) || a == std::nextafter(e, -inf)) << i << ": " << a << " " << e;
            EXPECT_EQ(std::signbit(a), std::signbit(e)) << i;
        }
    }
}

// --- Pooling -----------------------------------------------------------------------------------

struct PoolCase {
    const char* name;
    size_t planes;
    reference::PoolGeometry::Axes in, kernel, stride, dilation;
    std::array<int64_t, 3> pad_begin, pad_end;
};

reference::PoolGeometry pool_geometry(const PoolCase& c) {
    reference::PoolGeometry g;
    g.planes = c.planes;
    g.in = c.in;
    g.kernel = c.kernel;
    g.stride = c.stride;
    g.dilation = c.dilation;
    g.pad_begin = c.pad_begin;
    g.pad_end = c.pad_end;
    for (size_t a = 0; a < 3; ++a) {
        const int64_t padded = static_cast<int64_t>(c.in[a]) + c.pad_begin[a] + c.pad_end[a];
        const int64_t extent = static_cast<int64_t>((c.kernel[a] - 1) * c.dilation[a] + 1);
        g.out[a] = static_cast<size_t>((padded - extent) / static_cast<int64_t>(c.stride[a]) + 1);
    }
    return g;
}

const std::vector<PoolCase> pool_cases = {
    {"2x2 stride 2", 6, {1, 8, 10}, {1, 2, 2}, {1, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"2x2 stride 2, odd lengths", 3, {1, 9, 37}, {1, 2, 2}, {1, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"2x2 stride 2, 3-D", 2, {3, 6, 20}, {1, 2, 2}, {1, 2, 2}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}},
    {"3x3 stride 1 padded", 5, {1, 9, 7}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
    {"3x3 stride 2 uneven pads", 3, {1, 11, 12}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 0, 1}, {0, 2, 1}},
    {"dilated", 2, {1, 12, 13}, {1, 3, 2}, {1, 1, 2}, {1, 2, 3}, {0, 1, 2}, {0, 1, 2}},
    {"windows in the padding", 2, {1, 3, 3}, {1, 2, 3}, {1, 3, 3}, {1, 1, 1}, {0, 3, 4}, {0, 3, 4}},
    {"1-D", 4, {1, 1, 30}, {1, 1, 4}, {1, 1, 3}, {1, 1, 1}, {0, 0, 2}, {0, 0, 1}},
    {"3-D", 3, {5, 6, 7}, {2, 3, 2}, {2, 1, 2}, {1, 1, 1}, {1, 1, 0}, {0, 1, 1}},
    {"many planes", 300, {1, 10, 10}, {1, 3, 3}, {1, 2, 2}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}},
};

template <class T>
void check_max_pool(const PoolCase& c) {
    SCOPED_TRACE(c.name);
    const auto g = pool_geometry(c);
    auto data = random_values<T>(g.planes * g.in_size(), 61);
    if constexpr (std::is_floating_point_v<T>) {
        data[5] = std::numeric_limits<T>::quiet_NaN();
        data[data.size() / 2] = data[data.size() / 2 + 1];  // ties keep the first
        // A window of -inf and NaN: the first element stands until a later one wins.
        data[data.size() - 1] = data[data.size() - 2] = -std::numeric_limits<T>::infinity();
        data[data.size() / 3] = -std::numeric_limits<T>::quiet_NaN();
        data[data.size() / 3 + 1] = std::numeric_limits<T>::quiet_NaN();
    }
    const size_t out_size = g.planes * g.out_size();
    std::vector<T> expected(out_size), actual(out_size);
    std::vector<int64_t> expected_index(out_size), actual_index(out_size);
    // Indices counted over two planes, and over the last axis alone.
    for (const size_t modulus : {g.in_size() * 2, g.in[2]}) {
        reference::max_pool(data.data(), expected.data(), expected_index.data(), g, modulus);
        kernels::max_pool(data.data(), actual.data(), actual_index.data(), g, modulus);
        ASSERT_EQ(std::memcmp(actual.data(), expected.data(), out_size * sizeof(T)), 0);
        ASSERT_EQ(actual_index, expected_index);
    }
    const size_t modulus = g.in_size();
    kernels::max_pool(data.data(), actual.data(), nullptr, g, modulus);
    ASSERT_EQ(std::memcmp(actual.data(), expected.data(), out_size * sizeof(T)), 0);
}

// Rows of attention scores scaled and masked (by an additive bias, whose -inf masks a key out, or
// by bytes) in place, of every length up to a few vectors, against the formula in double; masked
// keys and rows with every key masked give zeros, and the floats past the row keep their values.
TEST(FastSoftmax, AttentionRowsOnEveryPath) {
    const float inf = std::numeric_limits<float>::infinity();
    auto isas = vector_isas();
    isas.push_back(kernels::Isa::baseline);
    for (const auto isa : isas) {
        const IsaCap cap(isa);
        for (const size_t n : {0, 1, 3, 7, 8, 15, 16, 17, 31, 33, 40, 129}) {
            const auto x = random_values<float>(n, static_cast<uint32_t>(n) + 1);
            auto bias = random_values<float>(n, static_cast<uint32_t>(n) + 2);
            std::vector<uint8_t> allowed(n);
            for (size_t j = 0; j < n; ++j) {
                allowed[j] = j % 3 != 1;
                bias[j] = j % 5 == 2 ? -inf : bias[j];
            }
            for (const int masking : {0, 1, 2, 3}) {  // none, bias, bytes, bytes masking every key
                SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa) << " n " << n << " masking "
                                                  << masking);
                std::vector<uint8_t> bytes = masking == 3 ? std::vector<uint8_t>(n, 0) : allowed;
                std::vector<double> expected(n);
                double top = -inf, sum = 0;
                for (size_t j = 0; j < n; ++j) {
                    const bool kept = masking == 1 ? bias[j] != -inf : masking < 2 || bytes[j];
                    expected[j] = kept ? 0.5 * x[j] + (masking == 1 ? bias[j] : 0.0) : -inf;
                    top = std::max(top, expected[j]);
                }
                for (auto& e : expected)
                    sum += e = e == -inf ? 0.0 : std::exp(e - top);
                std::vector<float> actual(x);
                actual.resize(n + 16, -7.0f);
                kernels::scaled_softmax_row_f32(actual.data(), n, 0.5f, masking == 1 ? bias.data() : nullptr,
                                                masking >= 2 ? bytes.data() : nullptr);
                for (size_t j = n; j < n + 16; ++j)
                    ASSERT_EQ(actual[j], -7.0f) << "changed past the end at " << j;
                for (size_t j = 0; j < n; ++j)
                    ASSERT_NEAR(actual[j], sum > 0 ? expected[j] / sum : 0.0, 2e-6) << j;
            }
        }
    }
}

// A decoding step's few rows against keys and values read apart, on every path: row counts that
// take each grouping of rows, sizes with and without whole vectors, against the sums in double.
TEST(FastAttention, FewRowProductsOnEveryPath) {
    auto isas = vector_isas();
    isas.push_back(kernels::Isa::baseline);
    struct Case {
        size_t rows, keys, size, q_row, key_row;
    };
    for (const auto isa : isas) {
        const IsaCap cap(isa);
        for (const Case& c : {Case{1, 5, 64, 64, 64}, Case{7, 9, 40, 41, 48}, Case{3, 4, 72, 80, 72},
                              Case{8, 3, 5, 5, 7}, Case{2, 1, 17, 17, 17}, Case{4, 6, 128, 130, 128}}) {
            SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa) << " rows " << c.rows << " size "
                                              << c.size);
            const auto q = random_values<float>(c.rows * c.q_row, 1);
            const auto key = random_values<float>(c.keys * c.key_row, 2);
            const size_t ld = c.keys + 3, y_row = c.size + 2;
            std::vector<float> weights(c.rows * ld, -9.0f), y(c.rows * y_row, -9.0f);
            kernels::few_row_scores_f32(q.data(), c.q_row, c.rows, key.data(), c.key_row, c.keys, c.size,
                                        weights.data(), ld);
            // The values read with the key's rows and steps.
            kernels::few_row_values_f32(weights.data(), ld, c.rows, key.data(), c.key_row, c.keys, c.size, y.data(),
                                        y_row);
            for (size_t r = 0; r < c.rows; ++r) {
                for (size_t j = 0; j < c.keys; ++j) {
                    double dot = 0;
                    for (size_t e = 0; e < c.size; ++e)
                        dot += double(q[r * c.q_row + e]) * key[j * c.key_row + e];
                    ASSERT_NEAR(weights[r * ld + j], dot, 1e-4) << "score " << r << ", " << j;
                }
                for (size_t e = 0; e < c.size; ++e) {
                    double sum = 0;
                    for (size_t j = 0; j < c.keys; ++j)
                        sum += double(weights[r * ld + j]) * key[j * c.key_row + e];
                    ASSERT_NEAR(y[r * y_row + e], sum, 1e-3) << "value " << r << ", " << e;
                }
                for (size_t e = c.size; e < y_row; ++e)
                    ASSERT_EQ(y[r * y_row + e], -9.0f) << "written past the row at " << e;
            }
        }
    }
}

TEST(FastPooling, MaxMatchesReferenceExactly) {
    for (const auto& c : pool_cases) {
        check_max_pool<float>(c);
        check_max_pool<int8_t>(c);
        check_max_pool<int64_t>(c);
    }
}

// 2-D f32 planes without indices take the vector rows under each instruction set. Planted
// values make the order inside a window matter: NaNs of different sign and payload (the last one
// stands), -0.0 beside 0.0 over negative data (the first one stands), runs of -inf, and windows
// wholly in the padding.
TEST(FastPooling, MaxPlanesMatchReferenceBitForBit) {
    struct Case {
        const char* name;
        size_t h, w, kernel_h, kernel_w, stride_h, stride_w;
        int64_t top, left, bottom, right;
        bool ceil;
    };
    const Case cases[] = {
        {"3x3 s2 pad 1", 13, 17, 3, 3, 2, 2, 1, 1, 1, 1, false},
        {"3x3 s2 ceil", 14, 27, 3, 3, 2, 2, 0, 0, 0, 0, true},
        {"3x3 s1 pad 1 wide", 5, 45, 3, 3, 1, 1, 1, 1, 1, 1, false},
        {"2x2 s1 asymmetric", 9, 10, 2, 2, 1, 1, 0, 1, 1, 0, false},
        {"2x2 s2 odd", 7, 33, 2, 2, 2, 2, 0, 0, 0, 0, true},
        {"5x5 s2 pads 2/1", 11, 19, 5, 5, 2, 2, 2, 1, 1, 2, false},
        {"5x3 s1 pads 2", 6, 40, 5, 3, 1, 1, 2, 2, 2, 2, true},
        {"3x2 s3 (general)", 10, 11, 3, 2, 3, 3, 1, 0, 0, 1, true},
        {"3x3 s2 rows, s1 columns", 9, 21, 3, 3, 2, 1, 1, 0, 0, 1, false},
        {"pads beyond the window", 3, 5, 2, 2, 1, 2, 2, 2, 2, 2, false},
        {"one column", 8, 1, 3, 3, 1, 2, 1, 1, 1, 1, false},
        // Wide enough for the direct form's whole vectors at sixteen lanes.
        {"3x3 s2 pad 1 wide", 11, 75, 3, 3, 2, 2, 1, 1, 1, 1, false},
        {"3x3 s2 ceil wide", 9, 70, 3, 3, 2, 2, 0, 0, 0, 0, true},
        {"5x5 s2 pads 2/1 wide", 12, 81, 5, 5, 2, 2, 2, 1, 1, 2, false},
        {"2x2 s2 pad 1 wide", 8, 67, 2, 2, 2, 2, 1, 1, 0, 0, true},
        {"3x3 s3 rows, s2 columns wide", 10, 50, 3, 3, 3, 2, 0, 1, 2, 0, true},
        {"rows wholly in the padding", 6, 40, 2, 3, 1, 2, 3, 0, 3, 1, false},
        // Direct-form widths where a data row lies in the windows of two to four output rows.
        {"3x3 s1 rows, s2 columns wide", 9, 69, 3, 3, 1, 2, 1, 1, 1, 0, false},
        {"4x3 s3 rows, s2 columns wide", 13, 66, 4, 3, 3, 2, 2, 1, 1, 1, true},
        {"8x2 s2 pads 3/4 wide", 15, 64, 8, 2, 2, 2, 3, 0, 4, 1, true},
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const float planted[] = {nan, -nan, std::bit_cast<float>(0x7fc01234u), -0.0f, 0.0f, -inf, -inf, 0.0f, -0.0f};
    std::vector<kernels::Isa> isas = vector_isas();
    isas.push_back(kernels::Isa::baseline);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reference::PoolGeometry g;
        g.planes = 6;
        g.in = {1, c.h, c.w};
        g.kernel = {1, c.kernel_h, c.kernel_w};
        g.stride = {1, c.stride_h, c.stride_w};
        g.pad_begin = {0, c.top, c.left};
        g.pad_end = {0, c.bottom, c.right};
        for (size_t a = 1; a < 3; ++a) {
            const auto span = static_cast<int64_t>(g.in[a]) + g.pad_begin[a] + g.pad_end[a] - static_cast<int64_t>(g.kernel[a]);
            const auto stride = static_cast<int64_t>(g.stride[a]);
            g.out[a] = static_cast<size_t>((c.ceil ? span + stride - 1 : span) / stride + 1);
        }
        auto data = random_values<float>(g.planes * g.in_size(), 63);
        for (size_t i = 0; i < data.size(); ++i) {
            const size_t plane = i / g.in_size();
            if (plane % 2 == 1)
                data[i] = -std::abs(data[i]);  // zeros are the largest values here
            if (plane == 4)
                data[i] = -inf;
            if (i % 5 == 0 && plane != 4)
                data[i] = planted[(i / 5) % std::size(planted)];
        }
        std::vector<float> expected(g.planes * g.out_size()), actual(expected.size());
        reference::max_pool(data.data(), expected.data(), nullptr, g, g.in_size());
        for (const auto isa : isas) {
            SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa));
            const IsaCap cap(isa);
            std::fill(actual.begin(), actual.end(), 7.0f);
            kernels::max_pool(data.data(), actual.data(), nullptr, g, g.in_size());
            ASSERT_EQ(std::memcmp(actual.data(), expected.data(), actual.size() * sizeof(float)), 0);
        }
    }
}

// Planes x rows split into many chunks over the threads: every output written, bit for bit the
// reference's on any number of threads, with NaN and -0.0 planted; chunks start inside planes
// and cross into the next ones, at row stride 2 and at row stride 1 with a taller window.
TEST(FastPooling, MaxPlanesOverThreadsMatchReference) {
    struct Case {
        size_t planes, h, w, kernel_h, stride_h;
        int64_t pad;
    };
    for (const Case& c : {Case{40, 56, 56, 3, 2, 1}, Case{37, 23, 70, 5, 1, 2}}) {
        reference::PoolGeometry g;
        g.planes = c.planes;
        g.in = {1, c.h, c.w};
        g.kernel = {1, c.kernel_h, 3};
        g.stride = {1, c.stride_h, 2};
        g.pad_begin = {0, c.pad, 1};
        g.pad_end = {0, c.pad, 1};
        g.out = {1, (c.h + 2 * c.pad - c.kernel_h) / c.stride_h + 1, (c.w - 1) / 2 + 1};
        auto data = random_values<float>(g.planes * g.in_size(), 65);
        for (size_t i = 0; i < data.size(); i += 7)
            data[i] = i % 3 == 0 ? std::numeric_limits<float>::quiet_NaN() : -0.0f;
        std::vector<float> expected(g.planes * g.out_size()), actual(expected.size());
        reference::max_pool(data.data(), expected.data(), nullptr, g, g.in_size());
        std::vector<kernels::Isa> isas = vector_isas();
        isas.push_back(kernels::Isa::baseline);
        for (const auto isa : isas)
            for (const size_t threads : {1, 2, 3, 4, 5, 8}) {
                SCOPED_TRACE(::testing::Message() << "rows " << c.h << " isa " << static_cast<int>(isa) << " threads "
                                                  << threads);
                const IsaCap cap(isa);
                std::fill(actual.begin(), actual.end(), 7.0f);
                ThreadArena(threads).execute([&] { kernels::max_pool(data.data(), actual.data(), nullptr, g, g.in_size()); });
                ASSERT_EQ(std::memcmp(actual.data(), expected.data(), actual.size() * sizeof(float)), 0);
            }
    }
}

// Both rounding modes, in double and in f32 (whose planes of one spatial axis pair take the
// register path), under each instruction set.
template <class T>
void check_avg_pool(const PoolCase& c) {
    for (const bool ceil : {false, true}) {
        SCOPED_TRACE(ceil ? "ceil" : "floor");
        auto g = pool_geometry(c);
        g.dilation = {1, 1, 1};
        for (size_t a = 0; a < 3; ++a) {
            const int64_t padded = static_cast<int64_t>(g.in[a]) + g.pad_begin[a] + g.pad_end[a];
            const auto stride = static_cast<int64_t>(g.stride[a]);
            const int64_t span = padded - static_cast<int64_t>(g.kernel[a]);
            g.out[a] = static_cast<size_t>((ceil ? span + stride - 1 : span) / stride + 1);
        }
        const auto data = random_values<T>(g.planes * g.in_size(), 62);
        for (const bool exclude_pad : {false, true}) {
            std::vector<T> expected(g.planes * g.out_size()), actual(expected.size());
            reference::avg_pool(data.data(), expected.data(), g, exclude_pad);
            kernels::avg_pool(data.data(), actual.data(), g, exclude_pad);
            ASSERT_EQ(std::memcmp(actual.data(), expected.data(), actual.size() * sizeof(T)), 0) << exclude_pad;
        }
    }
}

TEST(FastPooling, AverageMatchesReferenceExactly) {
    std::vector<PoolCase> cases = pool_cases;
    cases.push_back({"stride above the window", 3, {1, 13, 11}, {1, 2, 2}, {1, 3, 3}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}});
    cases.push_back({"wide rows, 3x3 same", 2, {1, 5, 45}, {1, 3, 3}, {1, 1, 1}, {1, 1, 1}, {0, 1, 1}, {0, 1, 1}});
    for (const auto isa : vector_isas()) {
        SCOPED_TRACE(::testing::Message() << "isa " << static_cast<int>(isa));
        const IsaCap cap(isa);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            check_avg_pool<double>(c);
            check_avg_pool<float>(c);
        }
    }
}

// --- Data movement -----------------------------------------------------------------------------

TEST(FastDataMovement, TransposeMatchesReference) {
    const std::vector<std::pair<Shape, std::vector<size_t>>> cases = {
        {{37, 53}, {1, 0}},
        {{3, 40, 50}, {0, 2, 1}},
        {{4, 17, 6, 9}, {0, 2, 1, 3}},
        {{2, 5, 33, 34}, {0, 2, 3, 1}},
        {{2, 33, 34, 5}, {0, 3, 1, 2}},
        {{3, 1, 4, 1, 5}, {4, 3, 2, 1, 0}},
        {{2, 3, 4, 5, 6}, {1, 0, 4, 2, 3}},
        {{6, 7}, {0, 1}},
        {{1, 1, 9}, {2, 0, 1}},
        {{5, 0, 3}, {2, 1, 0}},
        {{}, {}},
    };
    for (const element::Type& type : {element::u8, element::f16, element::f32, element::i64}) {
        for (const auto& [shape, order] : cases) {
            SCOPED_TRACE(::testing::Message() << type << " " << shape);
            Tensor in(type, shape);
            auto* bytes = static_cast<uint8_t*>(in.data());
            for (size_t i = 0; i < in.get_byte_size(); ++i)
                bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
            Shape out_shape;
            std::vector<std::vector<int64_t>> offsets;
            const auto strides = reference::row_major_strides(shape);
            for (size_t axis : order) {
                out_shape.push_back(shape[axis]);
                auto& axis_offsets = offsets.emplace_back(shape[axis]);
                for (size_t i = 0; i < shape[axis]; ++i)
                    axis_offsets[i] = static_cast<int64_t>(i * strides[axis]);
            }
            Tensor expected(type, out_shape), actual(type, out_shape);
            reference::copy_by_axis_offsets(in, expected, offsets);
            ASSERT_TRUE(kernels::transpose(in.data(), actual.data(), type.size(), shape, order));
            ASSERT_TRUE(same_bytes(actual, expected));
        }
    }
    EXPECT_FALSE(kernels::transpose(nullptr, nullptr, 3, Shape{2, 2}, {1, 0}));
}

// Concat joins the parts as the reference does, and split cuts the joined tensor back into them,
// on one thread and on several: a decoder's cache, blocks of odd sizes (an empty part among
// them) that the threads share, and the channels of a batch of one, whose large blocks the
// threads cut between them.
TEST(FastDataMovement, ConcatAndSplitMatchReference) {
    const std::vector<std::pair<std::vector<Shape>, size_t>> cases = {
        {{{2, 3, 4}, {2, 5, 4}, {2, 1, 4}}, 1},
        {{{3, 4}, {6, 4}}, 0},
        {{{50, 64, 30}, {50, 64, 2}}, 2},
        {{{2, 0, 3}, {2, 4, 3}}, 1},
        {{{1, 12, 256, 64}, {1, 12, 1, 64}}, 2},
        {{{3, 1001, 7}, {3, 2, 7}, {3, 0, 7}, {3, 3000, 7}}, 1},
        {{{5, 4099}, {5, 1}, {5, 20011}}, 1},
        {{{1, 64, 54, 54}, {1, 0, 54, 54}, {1, 61, 54, 54}}, 1},
    };
    for (const size_t threads : {1, 3, 8})
        ThreadArena(threads).execute([&] {
            for (const auto& [shapes, axis] : cases) {
                SCOPED_TRACE(::testing::Message() << "threads " << threads << ", first part " << shapes[0]);
                std::vector<Tensor> inputs;
                Shape out_shape = shapes[0];
                out_shape[axis] = 0;
                for (const auto& shape : shapes) {
                    Tensor& in = inputs.emplace_back(element::i16, shape);
                    const auto values = random_values<int16_t>(in.get_size(), 71);
                    std::copy(values.begin(), values.end(), in.data<int16_t>());
                    out_shape[axis] += shape[axis];
                }
                Tensor expected(element::i16, out_shape), actual(element::i16, out_shape);
                reference::concat(inputs, expected, axis);
                ASSERT_TRUE(kernels::concat(inputs, actual, axis));
                ASSERT_TRUE(same_bytes(actual, expected));
                std::vector<Tensor> parts, reference_parts;
                for (const auto& shape : shapes) {
                    parts.emplace_back(element::i16, shape);
                    reference_parts.emplace_back(element::i16, shape);
                }
                ASSERT_TRUE(kernels::split(expected, parts, axis));
                reference::split(expected, reference_parts, axis);
                for (size_t k = 0; k < parts.size(); ++k) {
                    ASSERT_TRUE(same_bytes(parts[k], inputs[k])) << "part " << k;
                    ASSERT_TRUE(same_bytes(reference_parts[k], inputs[k])) << "part " << k;
                }
            }
        });
    // Sub-byte elements stay with the reference.
    std::vector<Tensor> packed{Tensor(element::u4, Shape{2, 3}), Tensor(element::u4, Shape{2, 3})};
    Tensor out(element::u4, Shape{4, 3});
    EXPECT_FALSE(kernels::concat(packed, out, 0));
    EXPECT_FALSE(kernels::split(out, packed, 0));
}

}  // namespace
