/*
 * Checks op::v0::MatMul shape inference from a table of input shapes and transpose flags. It then
 * evaluates small products in several element types, a vector against a batch, i32 overflow, and
 * large broadcast batches against a double-precision loop. Inputs are built with param and
 * test::tensor and run through test::run, and results are read back as doubles via test::values so
 * that every element type is compared on one scale.
 */
#include <gtest/gtest.h>

#include <random>

#include "error_checks.hpp"
#include "quorvix/op/matmul.hpp"
#include "window_op_helpers.hpp"

using namespace qx;
using qx::test::expect_error;
using qx::test::param;

namespace {

// One inference case: the two input shapes, the transpose flags passed as the third and fourth
// constructor arguments, and either the expected output shape or a substring that expect_error
// must find in the thrown message.
struct ShapeCase {
    PartialShape a, b;
    bool ta, tb;
    PartialShape expected;  // ignored when `error` is set
    std::string error;
};

TEST(MatMul, ShapeInference) {
    const Dimension any;
    // Worked rows: [5, 1, 2, 3] x [4, 3, 6] broadcasts batches [5, 1] and [4] to [5, 4] and
    // multiplies 2x3 by 3x6, giving [5, 4, 2, 6]. Batch 1 against 0 gives 0, and an unknown batch
    // takes 7 from the other side. With both flags set, [2, 3] has inner size 2 while [2, 5] has
    // inner size 5, so that row is refused.
    const std::vector<ShapeCase> cases = {
        {{2, 3}, {3, 4}, false, false, {2, 4}, ""},
        {{3}, {3}, false, false, PartialShape{}, ""},
        {{3}, {3, 4}, true, false, {4}, ""},  // 1-D inputs ignore their flag
        {{2, 3}, {3}, false, true, {2}, ""},
        {{3, 2}, {3, 4}, true, false, {2, 4}, ""},
        {{2, 3}, {4, 3}, false, true, {2, 4}, ""},
        {{5, 1, 2, 3}, {4, 3, 6}, false, false, {5, 4, 2, 6}, ""},
        {{1, 2, 3}, {0, 3, 6}, false, false, {0, 2, 6}, ""},
        {{any, 3}, {3, any}, false, false, {any, any}, ""},
        {{Dimension(1, 4), 3, 2}, {2, 5}, false, false, {Dimension(1, 4), 3, 5}, ""},
        {{any, 2, 3}, {7, 3, 4}, false, false, {7, 2, 4}, ""},
        {PartialShape::dynamic(), {3, 4}, false, false, PartialShape::dynamic(), ""},
        {{2, 3}, {4, 5}, false, false, {}, "The inner dimensions of the matrices differ: 3 in the first input"},
        {{2, 3}, {2, 5}, true, true, {}, "The inner dimensions of the matrices differ: 2 in the first input"},
        {{2, 2, 3}, {3, 3, 4}, false, false, {}, "The batch dimensions of the inputs do not broadcast"},
        {PartialShape{}, {3}, false, false, {}, "Scalar inputs are not matrices"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a.to_string() + " x " + c.b.to_string());
        const auto make = [&] {
            return std::make_shared<op::v0::MatMul>(param(element::f32, c.a), param(element::f32, c.b), c.ta, c.tb);
        };
        // Error rows only check the message; their expected shape is never compared.
        if (!c.error.empty()) {
            expect_error(make, c.error);
            continue;
        }
        const auto node = make();
        EXPECT_EQ(node->get_output_partial_shape(0), c.expected);
        EXPECT_EQ(node->get_output_element_type(0), element::f32);
    }
    // Inputs of f32 and i32 are refused even though the shapes match.
    expect_error([] {
        return op::v0::MatMul(param(element::f32, {2, 2}), param(element::i32, {2, 2}));
    }, "Arguments do not have the same element type");
}

TEST(MatMul, EvaluatesSmallProducts) {
    // [[1, 2, 3], [4, 5, 6]] x [[1, 0], [0, 1], [1, 1]]
    const auto a = test::tensor(element::f32, {2, 3}, {1, 2, 3, 4, 5, 6});
    // Row one gives 1+3 = 4 and 2+3 = 5; row two gives 4+6 = 10 and 5+6 = 11.
    const auto b = test::tensor(element::f32, {3, 2}, {1, 0, 0, 1, 1, 1});
    op::v0::MatMul plain(param(element::f32, {2, 3}), param(element::f32, {3, 2}));
    EXPECT_EQ(test::values(test::run(plain, {a, b})[0]), (std::vector<double>{4, 5, 10, 11}));

    // The same product from transposed storage, in i32 and f16.
    for (const auto& type : {element::i32, element::f16, element::bf16, element::f64, element::i64}) {
        SCOPED_TRACE(type.to_string());
        // at stores a column by column and bt stores b transposed, so with both flags set the
        // product equals the f32 result above.
        const auto at = test::tensor(type, {3, 2}, {1, 4, 2, 5, 3, 6});
        const auto bt = test::tensor(type, {2, 3}, {1, 0, 1, 0, 1, 1});
        op::v0::MatMul transposed(param(type, {3, 2}), param(type, {2, 3}), true, true);
        // A fatal assertion here skips the remaining checks for this type when no evaluate path
        // exists.
        ASSERT_TRUE(transposed.has_evaluate());
        const auto out = test::run(transposed, {at, bt})[0];
        EXPECT_EQ(out.get_element_type(), type);
        EXPECT_EQ(test::values(out), (std::vector<double>{4, 5, 10, 11}));
    }

    // A vector times a batch of matrices: [2] x [2, 2, 1] gives [2, 1].
    op::v0::MatMul vec(param(element::f32, {2}), param(element::f32, {2, 2, 1}));
    const auto v = test::tensor(element::f32, {2}, {1, 2});
    // m holds two 2x1 matrices: (1, 2)·(3, 4) = 11 and (1, 2)·(5, 6) = 17. The vector's own axis
    // is dropped from the result.
    const auto m = test::tensor(element::f32, {2, 2, 1}, {3, 4, 5, 6});
    const auto out = test::run(vec, {v, m})[0];
    EXPECT_EQ(out.get_shape(), (Shape{2, 1}));
    EXPECT_EQ(test::values(out), (std::vector<double>{11, 17}));
}

TEST(MatMul, IntegersWrapAround) {
    op::v0::MatMul node(param(element::i32, {1, 2}), param(element::i32, {2, 1}));
    // 2147483647 + 1 overflows i32, and the expected value shows that the sum wraps to the lowest
    // i32 rather than saturating or widening.
    const auto a = test::tensor(element::i32, {1, 2}, {2147483647, 1});
    const auto b = test::tensor(element::i32, {2, 1}, {1, 1});
    EXPECT_EQ(test::values(test::run(node, {a, b})[0]), (std::vector<double>{-2147483648.0}));
}

// Blocks of the product kernel: sizes that cross its tiles and leave partial row groups, against
// a plain triple loop in double precision, with broadcast batches and both transpositions.
TEST(MatMul, LargeBatchedProductsMatchAPlainLoop) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> dist(-1, 1);
    const size_t B = 2, M = 7, K = 300, N = 530;
    for (const bool ta : {false, true})
        for (const bool tb : {false, true}) {
            SCOPED_TRACE(std::to_string(ta) + std::to_string(tb));
            std::vector<double> a(B * M * K), b(K * N);
            for (auto& x : a)
                x = dist(rng);
            for (auto& x : b)
                x = dist(rng);
            const Shape a_shape = ta ? Shape{B, K, M} : Shape{B, M, K};
            // b has batch 1 and broadcasts against a's batch of 2; a set flag stores that operand
            // with its last two axes swapped.
            const Shape b_shape = tb ? Shape{1, N, K} : Shape{1, K, N};
            op::v0::MatMul node(param(element::f32, a_shape), param(element::f32, b_shape), ta, tb);
            const auto out = test::values(
                test::run(node, {test::tensor(element::f32, a_shape, a), test::tensor(element::f32, b_shape, b)})[0]);
            ASSERT_EQ(out.size(), B * M * N);
            // Rounding of a and b to f32 on the way in is part of the product.
            const auto f = [](double x) { return static_cast<double>(static_cast<float>(x)); };
            double worst = 0;
            for (size_t n = 0; n < B; ++n)
                for (size_t i = 0; i < M; ++i)
                    for (size_t j = 0; j < N; ++j) {
                        double sum = 0;
                        for (size_t k = 0; k < K; ++k) {
                            // With ta the storage is [B, K, M], so element (n, i, k) sits at (n*K
                            // + k)*M + i; otherwise it sits at (n*M + i)*K + k.
                            const double av = ta ? a[(n * K + k) * M + i] : a[(n * M + i) * K + k];
                            // There is no batch term here because b's single batch serves both of
                            // a's.
                            const double bv = tb ? b[j * K + k] : b[k * N + j];
                            sum += f(av) * f(bv);
                        }
                        worst = std::max(worst, std::abs(sum - out[(n * M + i) * N + j]));
                    }
            // Each output sums 300 products, and the largest absolute difference over all B*M*N
            // outputs must stay below 1e-4.
            EXPECT_LT(worst, 1e-4);
        }
}

}  // namespace
