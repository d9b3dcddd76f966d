// The int8 product against a plain integer product, exactly, on every path this processor runs:
// tables of shapes with tails of rows, columns and k, extreme bytes (where a 16-bit pair sum would
// saturate), column ranges, strided operands, both layouts of B, B with and without its AVX2
// widening; and the path QUORVIX_CPU_ISA's cap leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "isa_cap.hpp"
#include "quorvix/kernels/gemm_int8.hpp"

using namespace qx;
using namespace qx::kernels::int8;

namespace {

struct Shape {
    size_t M, N, K;
};

enum class Fill { random, extreme };

template <class T>
std::vector<T> bytes(size_t count, Fill fill, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> dist(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    std::vector<T> values(count);
    for (auto& v : values)
        v = fill == Fill::random ? static_cast<T>(dist(rng))
                                 : (std::is_signed_v<T> ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max());
    return values;
}

const char* name(Path path) {
    switch (path) {
    case Path::plain: return "plain";
    case Path::avx2: return "avx2";
    case Path::avx_vnni: return "avx-vnni";
    case Path::avx512_vnni: return "avx512-vnni";
    case Path::amx: return "amx";
    }
    return "?";
}

// Every element of C(M x N, ldc) for columns [col_begin, N) against sum_k a(i, k) b(k, j), B
// given row-major (K x N) or as one row per column (N x K); other elements stay untouched. A ends
// at its last row's K-th byte, so that a read past it shows under AddressSanitizer.
void expect_exact(const Shape& s, Fill fill, bool b_by_columns, size_t col_begin, size_t lda_pad = 3) {
    const size_t lda = s.K + lda_pad, ldc = s.N + 5;
    const auto a = bytes<uint8_t>((s.M - 1) * lda + s.K, fill, 1);
    const auto b = bytes<int8_t>(s.K * s.N, fill, 2);
    const auto prepared = b_by_columns ? prepare_b(b.data(), s.K, s.N, 1, s.K) : prepare_b(b.data(), s.K, s.N, s.N, 1);
    auto b_at = [&](size_t k, size_t j) { return int32_t(b_by_columns ? b[j * s.K + k] : b[k * s.N + j]); };
    for (size_t j = 0; j < s.N; ++j) {
        int32_t sum = 0;
        for (size_t k = 0; k < s.K; ++k)
            sum += b_at(k, j);
        ASSERT_EQ(prepared.column_sums[j], sum) << "column " << j;
    }
    // B as prepared (on an AVX2-only processor its panels widened once, the bytes dropped) and
    // as prepared where the cap leaves only the plain path: its bytes, as the AVX2 form finds B
    // prepared where a wider path was the best.
    const Path cap = detail::cap_path(Path::plain);
    const auto unwidened = b_by_columns ? prepare_b(b.data(), s.K, s.N, 1, s.K) : prepare_b(b.data(), s.K, s.N, s.N, 1);
    detail::cap_path(cap);
    ASSERT_TRUE(unwidened.wide.empty());
    const PreparedB* forms[] = {&prepared, &unwidened};
    for (const Path path : paths())
        for (const PreparedB* form : forms) {
            std::vector<int32_t> c(s.M * ldc, -7);
            gemm(a.data(), lda, s.M, *form, col_begin, s.N, c.data(), ldc, path);
            for (size_t i = 0; i < s.M; ++i)
                for (size_t j = 0; j < ldc; ++j) {
                    int32_t expected = -7;
                    if (j >= col_begin && j < s.N) {
                        expected = 0;
                        for (size_t k = 0; k < s.K; ++k)
                            expected += int32_t(a[i * lda + k]) * b_at(k, j);
                    }
                    ASSERT_EQ(c[i * ldc + j], expected) << name(path) << (form->wide.empty() ? "" : " widened") << " "
                                                        << s.M << "x" << s.N << "x" << s.K << " at (" << i << ", " << j
                                                        << ")";
                }
        }
}

}  // namespace

TEST(GemmInt8, EqualsIntegerProductOnEveryPath) {
    const Shape shapes[] = {{1, 1, 1},   {2, 16, 4},   {5, 17, 3},    {12, 15, 5},   {13, 33, 27},
                            {25, 64, 64}, {6, 32, 147}, {37, 20, 300}, {3, 48, 1152}};
    for (const auto& shape : shapes)
        for (const Fill fill : {Fill::random, Fill::extreme})
            for (const bool by_columns : {false, true})
                expect_exact(shape, fill, by_columns, 0);
}

// The AMX tiles' edges: 16 rows and 64 values of k a tile, 32 x 32 sums a block, and rows of A
// too short for a tile's reach (in place, read as one block of bytes, lda == K).
TEST(GemmInt8, TileEdgesOnEveryPath) {
    const Shape shapes[] = {{16, 16, 64},  {17, 31, 65},  {31, 33, 63},  {32, 32, 128}, {33, 48, 27},
                            {49, 80, 200}, {64, 17, 1},   {48, 64, 576}, {200, 40, 147}};
    for (const auto& shape : shapes)
        for (const size_t lda_pad : {size_t(0), size_t(70)})
            for (const Fill fill : {Fill::random, Fill::extreme})
                expect_exact(shape, fill, true, 0, lda_pad);
}

TEST(GemmInt8, WritesOnlyItsColumnRange) {
    for (const Shape shape : {Shape{7, 40, 9}, Shape{13, 64, 32}, Shape{40, 70, 100}})
        expect_exact(shape, Fill::random, true, 16);
}

TEST(GemmInt8, CapLimitsThePath) {
    const struct {
        kernels::Isa cap;
        std::vector<Path> allowed;
    } cases[] = {{kernels::Isa::baseline, {Path::plain}},
                 {kernels::Isa::avx2, {Path::plain, Path::avx2, Path::avx_vnni}}};
    for (const auto& c : cases) {
        const test::IsaCap cap(c.cap);
        EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), best_path()), c.allowed.end()) << name(best_path());
    }
}

// QUORVIX_CPU_ISA's values: avx512 keeps AVX-512 but leaves AMX tiles out, so that the VNNI forms
// are measured on a machine with tiles; unset and avx512_amx allow everything.
TEST(GemmInt8, IsaSettingValues) {
    const struct {
        const char* value;
        kernels::Isa isa;
        bool tiles;
    } cases[] = {{nullptr, kernels::Isa::avx512, true},      {"avx512_amx", kernels::Isa::avx512, true},
                 {"avx512", kernels::Isa::avx512, false},    {"avx2", kernels::Isa::avx2, false},
                 {"baseline", kernels::Isa::baseline, false}, {"unknown", kernels::Isa::avx512, true}};
    for (const auto& c : cases) {
        const auto setting = kernels::detail::read_setting(c.value);
        EXPECT_EQ(setting.isa, c.isa) << (c.value ? c.value : "unset");
        EXPECT_EQ(setting.tiles, c.tiles) << (c.value ? c.value : "unset");
    }
}
